/*
 * Tests NodeResults, a string-keyed map of shared JSON values, through set, find, share, contains,
 * size, empty and for_each. The helper entries_of copies out every pair in visit order, so tests
 * can check both order and contents. Copying a NodeResults gives a snapshot: later set calls on
 * the original leave the copy as it was, yet both point at the same stored Json objects. Two
 * randomized tests compare the map against std::map, and the last one passes the map straight to
 * condition::evaluate.
 */
#include "agent_dag/transform/node_results.hpp"

#include <cstddef>
#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_dag/condition/evaluator.hpp"
#include "agent_proto/json/exact_equal.hpp"

namespace agent_dag::transform {
namespace {

using agent_proto::Json;

// Each value is dereferenced, so the tests compare Json contents rather than pointers, in the
// order for_each visits them.
std::vector<std::pair<std::string, Json>> entries_of(const NodeResults& results) {
  std::vector<std::pair<std::string, Json>> entries;
  results.for_each([&entries](const std::string& key, const SharedJson& value) { entries.emplace_back(key, *value); });
  return entries;
}

// A default-constructed map answers every lookup with null or false, even for the empty key.
TEST(NodeResultsTest, StartsEmpty) {
  const NodeResults results;
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(results.size(), 0u);
  EXPECT_EQ(results.find("a"), nullptr);
  EXPECT_EQ(results.share("a"), nullptr);
  EXPECT_FALSE(results.contains(""));
  EXPECT_TRUE(entries_of(results).empty());
}

// Lookups match whole keys byte for byte. A change of case, a trailing space or a prefix of a
// stored key all miss, while the empty string acts as an ordinary key, giving three entries.
TEST(NodeResultsTest, FindsEntriesByExactKey) {
  NodeResults results;
  results.set("a", Json(1));
  results.set("a#status", Json("completed"));
  results.set("", Json("empty key"));
  ASSERT_NE(results.find("a"), nullptr);
  EXPECT_TRUE(agent_proto::json::exact_equal(*results.find("a"), Json(1)));
  EXPECT_TRUE(agent_proto::json::exact_equal(*results.find("a#status"), Json("completed")));
  EXPECT_TRUE(agent_proto::json::exact_equal(*results.find(""), Json("empty key")));
  EXPECT_EQ(results.find("A"), nullptr);
  EXPECT_EQ(results.find("a "), nullptr);
  EXPECT_EQ(results.find("a#"), nullptr);
  EXPECT_EQ(results.size(), 3u);
}

// A second set on the same key overwrites its value and does not add a duplicate entry.
TEST(NodeResultsTest, SetReplacesTheValueUnderAKey) {
  NodeResults results;
  results.set("a", Json(1));
  results.set("a", Json("two"));
  EXPECT_EQ(results.size(), 1u);
  EXPECT_TRUE(agent_proto::json::exact_equal(*results.find("a"), Json("two")));
}

// A null SharedJson still creates the entry. find then returns a pointer to a Json null, not
// nullptr, so find and contains agree.
TEST(NodeResultsTest, StoresANullPointerAsJsonNull) {
  NodeResults results;
  results.set("skipped", SharedJson());
  ASSERT_NE(results.find("skipped"), nullptr);
  EXPECT_TRUE(results.find("skipped")->is_null());
  EXPECT_TRUE(results.contains("skipped"));
}

// Pointer equality with output.get() proves that the original and the copy hold the very same Json
// object. share returns a shared_ptr equal to output.
TEST(NodeResultsTest, SharesValuesInsteadOfCopyingThem) {
  const auto output = std::make_shared<const Json>(Json{{"text", std::string(10 * 1024, 'x')}});
  NodeResults results;
  results.set("a", output);
  const NodeResults snapshot = results;
  EXPECT_EQ(results.find("a"), output.get());
  EXPECT_EQ(snapshot.find("a"), output.get());
  EXPECT_EQ(snapshot.share("a"), output);
}

// Changes after the copy reach only the original. The snapshot keeps a=1 and two entries, while
// the original has a=10 and three entries.
TEST(NodeResultsTest, ASnapshotKeepsWhatItHeldWhenTheMapChanges) {
  NodeResults results;
  results.set("a", Json(1));
  results.set("b", Json(2));
  const NodeResults snapshot = results;
  results.set("a", Json(10));
  results.set("c", Json(3));
  EXPECT_TRUE(agent_proto::json::exact_equal(*snapshot.find("a"), Json(1)));
  EXPECT_EQ(snapshot.find("c"), nullptr);
  EXPECT_EQ(snapshot.size(), 2u);
  EXPECT_TRUE(agent_proto::json::exact_equal(*results.find("a"), Json(10)));
  EXPECT_EQ(results.size(), 3u);
}

// The expected order is plain byte comparison. 'B' (0x42) sorts before 'a' (0x61), and "a" before
// its extensions. '#' (0x23) is lower than 'b', so the "a#..." keys come before "ab". The escaped
// non-ASCII key sorts last, so bytes compare as unsigned. Each value equals its own key, so a
// value filed under the wrong key also fails.
TEST(NodeResultsTest, VisitsEntriesInAscendingByteOrder) {
  NodeResults results;
  for (const char* key : {"b", "a#status", "\xc3\xa9", "a", "B", "a#collected", "ab"}) results.set(key, Json(key));
  std::vector<std::string> keys;
  for (const auto& [key, value] : entries_of(results)) {
    keys.push_back(key);
    EXPECT_TRUE(agent_proto::json::exact_equal(value, Json(key)));
  }
  const std::vector<std::string> expected = {"B", "a", "a#collected", "a#status", "ab", "b", "\xc3\xa9"};
  EXPECT_EQ(keys, expected);
}

// Many insertions in ascending, descending and shuffled order keep every entry reachable and in
// order, as a sorted map holds them.
TEST(NodeResultsTest, StaysAnOrderedMapUnderManyInsertions) {
  std::vector<int> ascending(2000);
  for (std::size_t i = 0; i < ascending.size(); ++i) ascending[i] = static_cast<int>(i);
  std::vector<int> descending(ascending.rbegin(), ascending.rend());
  std::vector<int> shuffled = ascending;
  // A fixed seed makes the shuffled order the same on every run.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  const std::vector<std::pair<const char*, std::vector<int>>> orders = {
      {"ascending", ascending}, {"descending", descending}, {"shuffled", shuffled}};
  for (const auto& [name, order] : orders) {
    SCOPED_TRACE(name);
    NodeResults results;
    std::map<std::string, int> reference;
    for (const int i : order) {
      // The node part is i % 1500, so 1512 gives "node12#1512", sharing a prefix with "node12#12".
      // All 2000 keys stay distinct because the suffix is the full i.
      const std::string key = "node" + std::to_string(i % 1500) + "#" + std::to_string(i);
      results.set(key, Json(i));
      reference[key] = i;
    }
    // size must match the reference exactly, so no insertion may be lost or duplicated.
    ASSERT_EQ(results.size(), reference.size());
    const auto entries = entries_of(results);
    ASSERT_EQ(entries.size(), reference.size());
    std::size_t position = 0;
    // The reference is walked in its sorted order and compared position by position with the visit
    // order. Each key is also looked up directly with find.
    for (const auto& [key, value] : reference) {
      EXPECT_EQ(entries[position].first, key);
      EXPECT_TRUE(agent_proto::json::exact_equal(entries[position].second, Json(value)));
      ASSERT_NE(results.find(key), nullptr);
      ++position;
    }
  }
}

TEST(NodeResultsTest, SnapshotsTakenBetweenChangesKeepTheirContent) {
  // Changes made while no copy exists rewrite nodes in place; those made while copies exist must
  // leave every copy as it was. Both kinds interleave here, rotations included.
  std::vector<int> order(1200);
  // 1200 steps over 400 node numbers, so every node number is written three times in random order.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i % 400);
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  NodeResults results;
  std::map<std::string, int> reference;
  std::vector<std::pair<NodeResults, std::map<std::string, int>>> snapshots;
  for (std::size_t step = 0; step < order.size(); ++step) {
    // Every third step writes the "#status" variant, so steps 3 and 5 with node 5 give "n5#status"
    // and "n5", two separate keys.
    const std::string key = "n" + std::to_string(order[step]) + (step % 3 == 0 ? "#status" : "");
    results.set(key, Json(static_cast<int>(step)));
    reference[key] = static_cast<int>(step);
    // A snapshot and a copy of the reference are taken every 97 steps. The oldest is dropped at
    // steps 0, 250, 500, 750 and 1000. The step-0 snapshot is therefore dropped at once, leaving a
    // stretch with no copies. Eight snapshots remain at the end, taken at steps 485 through 1164.
    if (step % 97 == 0) snapshots.emplace_back(results, reference);
    if (step % 250 == 0 && !snapshots.empty()) snapshots.erase(snapshots.begin());
  }
  // Both size and for_each output must match. ASSERT inside the lambda returns only from the
  // lambda, so the other snapshots are still checked.
  const auto same = [](const NodeResults& map, const std::map<std::string, int>& expected) {
    const auto entries = entries_of(map);
    ASSERT_EQ(entries.size(), expected.size());
    ASSERT_EQ(map.size(), expected.size());
    std::size_t position = 0;
    for (const auto& [key, value] : expected) {
      EXPECT_EQ(entries[position].first, key);
      EXPECT_TRUE(agent_proto::json::exact_equal(entries[position].second, Json(value)));
      ++position;
    }
  };
  same(results, reference);
  for (const auto& [snapshot, expected] : snapshots) same(snapshot, expected);
}

// evaluate reads NodeResults directly. "a.score" reaches into the stored object. A key that was
// never set makes "b exists" false, and the result is still a value rather than an empty optional.
TEST(NodeResultsTest, ConditionsReadItThroughTheOutputsView) {
  NodeResults results;
  results.set("a", Json{{"score", 7}});
  const auto holds = condition::evaluate("a.score > 5", results, Json::object());
  ASSERT_TRUE(holds.has_value());
  EXPECT_TRUE(*holds);
  const auto missing = condition::evaluate("b exists", results, Json::object());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace agent_dag::transform
