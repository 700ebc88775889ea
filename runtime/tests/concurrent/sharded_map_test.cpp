// The sharded map: lookups by exact key (text keys also by a view), inserts that keep or replace,
// removals, walks, and readers and writers at once.

#include "agent_runtime/concurrent/sharded_map.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::concurrent {
namespace {

using Entries = std::vector<std::pair<std::string, int>>;

// Collects every entry through for_each and sorts them, so the comparisons do not depend on the
// order in which the walk visits entries.
template <class Map>
Entries sorted_entries(const Map& map) {
  Entries entries;
  map.for_each([&entries](const std::string& key, int value) { entries.emplace_back(key, value); });
  std::sort(entries.begin(), entries.end());
  return entries;
}

TEST(ShardedMapTest, InsertsKeepTheFirstValueUnlessTheyReplace) {
  ShardedMap<std::string, int> map;
  // try_insert answers true only when the key was absent, so the second insert of the same key
  // leaves 1 in place.
  EXPECT_TRUE(map.try_insert("a", 1));
  EXPECT_FALSE(map.try_insert("a", 2));
  EXPECT_EQ(map.find("a"), 1);
  // insert_or_assign replaces the value of an existing key and adds a missing one.
  map.insert_or_assign("a", 3);
  map.insert_or_assign("b", 4);
  EXPECT_EQ(sorted_entries(map), (Entries{{"a", 3}, {"b", 4}}));
  EXPECT_EQ(map.size(), 2U);
}

TEST(ShardedMapTest, ReadsCopyOutOrReportNone) {
  ShardedMap<std::string, std::vector<int>> map;
  map.insert_or_assign("list", {7, 8, 9});
  // read hands the stored value to the function and returns its result in an optional, or nullopt
  // when the key is absent.
  EXPECT_EQ(map.read("list", [](const std::vector<int>& v) { return v.size(); }), 3U);
  EXPECT_EQ(map.read("missing", [](const std::vector<int>& v) { return v.size(); }), std::nullopt);
  EXPECT_TRUE(map.contains(std::string_view("list")));
  // Matching is exact, so a prefix of a stored key is not found.
  EXPECT_FALSE(map.contains("lis"));
  EXPECT_EQ(map.find("missing"), std::nullopt);
}

TEST(ShardedMapTest, ErasesByKeyOrWhenTheValueMatches) {
  ShardedMap<std::string, int> map;
  map.insert_or_assign("a", 1);
  map.insert_or_assign("b", 2);
  // erase returns the removed value, then nullopt once the key is gone.
  EXPECT_EQ(map.erase("a"), 1);
  EXPECT_EQ(map.erase("a"), std::nullopt);
  // erase_if removes an entry only when the predicate holds for its stored value; a mismatch and a
  // missing key both answer false.
  EXPECT_FALSE(map.erase_if("b", [](int v) { return v == 3; }));
  EXPECT_FALSE(map.erase_if("zz", [](int) { return true; }));
  EXPECT_EQ(map.find("b"), 2);
  EXPECT_TRUE(map.erase_if("b", [](int v) { return v == 2; }));
  EXPECT_EQ(map.size(), 0U);
}

TEST(ShardedMapTest, UpdatesExistingValuesAndUpsertsStartFromADefault) {
  ShardedMap<std::string, std::vector<int>> map;
  // update changes only existing entries and never creates one.
  EXPECT_FALSE(map.update("k", [](std::vector<int>& v) { v.push_back(1); }));
  EXPECT_FALSE(map.contains("k"));
  // upsert starts a missing key from a default, empty vector before applying the function, so
  // these calls and the update build 1, 2, 3.
  map.upsert("k", [](std::vector<int>& v) { v.push_back(1); });
  map.upsert("k", [](std::vector<int>& v) { v.push_back(2); });
  EXPECT_TRUE(map.update("k", [](std::vector<int>& v) { v.push_back(3); }));
  EXPECT_EQ(map.find("k"), (std::vector<int>{1, 2, 3}));
}

TEST(ShardedMapTest, WalksChangeAndExtractEveryShard) {
  // Four shards, so the walks below must cover entries spread across several shards.
  ShardedMap<std::string, int, detail::ShardedMapHash<std::string>, 4> map;
  for (int i = 0; i < 100; ++i) map.insert_or_assign("k" + std::to_string(i), i);
  map.for_each_mut([](const std::string&, int& value) { value *= 2; });
  // After doubling, the values run 0, 2, ..., 198. Those from even i are multiples of 4: i = 2
  // gives 4 and is removed, while i = 3 gives 6 and stays, hence 50 removed and 50 left.
  auto removed = map.extract_if([](const std::string&, int value) { return value % 4 == 0; });
  EXPECT_EQ(removed.size(), 50U);
  EXPECT_EQ(map.size(), 50U);
  for (const auto& [key, value] : removed) {
    EXPECT_EQ(value % 4, 0) << key;
    EXPECT_FALSE(map.contains(key));
  }
  for (const auto& [key, value] : sorted_entries(map)) EXPECT_EQ(value % 4, 2) << key;
}

TEST(ShardedMapTest, FirstFindsTheOneEntryOrNone) {
  // With one shard, first gives nullopt on an empty map and the entry itself once there is exactly
  // one.
  ShardedMap<std::string, int, detail::ShardedMapHash<std::string>, 1> map;
  EXPECT_EQ(map.first(), std::nullopt);
  map.insert_or_assign("only", 5);
  EXPECT_EQ(map.first(), (std::pair<std::string, int>{"only", 5}));
}

TEST(ShardedMapTest, FindsEachKeyExactlyAndReplacesOnInsert) {
  ShardedMap<std::string, double> map;
  // Two hundred keys put many entries in each shard. k7 is then replaced, and lookups are
  // case-sensitive and find neither an unused number nor the empty key.
  for (int i = 0; i < 200; ++i) map.insert_or_assign("k" + std::to_string(i), i);
  map.insert_or_assign("k7", 70.5);
  EXPECT_EQ(map.find("k7"), 70.5);
  EXPECT_EQ(map.find("k199"), 199.0);
  EXPECT_EQ(map.find("K7"), std::nullopt);
  EXPECT_EQ(map.find("k200"), std::nullopt);
  EXPECT_EQ(map.find(""), std::nullopt);
}

TEST(ShardedMapTest, ReadersSeeWholeValuesWhileWritersInsert) {
  ShardedMap<int, std::string> map;
  {
    // The threads join when this vector leaves the inner block, before the final check runs.
    std::vector<std::jthread> threads;
    for (int writer = 0; writer < 4; ++writer) {
      threads.emplace_back([&map, writer] {
        // Writer w takes every i with i mod 4 equal to w, so the four writers cover 0 to 3999 once
        // each, each value being 64 copies of one letter chosen by i.
        for (int i = writer; i < 4000; i += 4) map.insert_or_assign(i, std::string(64, static_cast<char>('a' + i % 26)));
      });
    }
    for (int reader = 0; reader < 4; ++reader) {
      threads.emplace_back([&map] {
        for (int i = 0; i < 4000; ++i) {
          const auto value = map.find(i);
          if (value) {
            // A value that is found must be the whole 64-letter string, never a partly written
            // one.
            EXPECT_EQ(*value, std::string(64, static_cast<char>('a' + i % 26)));
          }
        }
      });
    }
  }
  // With all writers joined, every key must be present.
  for (int i = 0; i < 4000; ++i) EXPECT_TRUE(map.find(i).has_value()) << i;
}

// Eight threads race to insert the same 1000 keys: each key is won exactly once.
TEST(ShardedMapTest, ConcurrentInsertsOfOneKeyHaveOneWinner) {
  ShardedMap<std::string, int> map;
  // Atomic because eight threads count their wins at the same time.
  std::atomic<int> wins{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&map, &wins, t] {
        for (int i = 0; i < 1000; ++i) {
          if (map.try_insert("key" + std::to_string(i), t)) ++wins;
        }
      });
    }
  }
  // One win per key and 1000 entries means no key was inserted twice or lost.
  EXPECT_EQ(wins.load(), 1000);
  EXPECT_EQ(map.size(), 1000U);
}

}  // namespace
}  // namespace agent_runtime::concurrent
