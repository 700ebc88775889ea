// The sharded map: lookups by exact key, replacement, and readers beside writers.

#include "agent_runtime/concurrent/sharded_map.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::concurrent {
namespace {

TEST(ShardedMapTest, FindsEachKeyExactlyAndReplacesOnInsert) {
  ShardedMap<std::string, double> map;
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
    std::vector<std::jthread> threads;
    for (int writer = 0; writer < 4; ++writer) {
      threads.emplace_back([&map, writer] {
        for (int i = writer; i < 4000; i += 4) map.insert_or_assign(i, std::string(64, static_cast<char>('a' + i % 26)));
      });
    }
    for (int reader = 0; reader < 4; ++reader) {
      threads.emplace_back([&map] {
        for (int i = 0; i < 4000; ++i) {
          const auto value = map.find(i);
          if (value) {
            EXPECT_EQ(*value, std::string(64, static_cast<char>('a' + i % 26)));
          }
        }
      });
    }
  }
  for (int i = 0; i < 4000; ++i) EXPECT_TRUE(map.find(i).has_value()) << i;
}

}  // namespace
}  // namespace agent_runtime::concurrent
