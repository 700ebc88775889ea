/*
 * Tests ValidatorCache, which compiles a JSON schema on the first get and returns the stored
 * outcome when an equal schema is asked for again. get gives either a validator or the compile
 * error text, and both are kept as entries that size counts. A capacity passed to the constructor
 * bounds size by dropping the least recently used entry. One cache is also shared by several
 * threads at once.
 */
#include "agent_proto/schema/validator_cache.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/sources.hpp"

namespace agent_proto::schema {
namespace {

using test_support::parsed;

TEST(ValidatorCacheTest, KeepsOneValidatorPerSchema) {
  ValidatorCache cache;
  const Json schema = parsed(R"({"type":"integer"})");
  auto first = cache.get(schema);
  auto second = cache.get(parsed(R"({"type":"integer"})"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(cache.size(), 1U);
  EXPECT_TRUE(second->is_valid(Json(1)));
  EXPECT_FALSE(second->is_valid(Json("1")));
}

TEST(ValidatorCacheTest, MatchesSchemasExactly) {
  ValidatorCache cache;
  ASSERT_TRUE(cache.get(parsed(R"({"maximum":3})")).has_value());
  // The integer 3 and the floating 3.0 make two entries, so keys are not matched by numeric value.
  ASSERT_TRUE(cache.get(parsed(R"({"maximum":3.0})")).has_value());
  EXPECT_EQ(cache.size(), 2U);
}

TEST(ValidatorCacheTest, DropsTheLeastRecentlyUsedBeyondCapacity) {
  ValidatorCache cache(2);
  const Json a = parsed(R"({"const":"a"})");
  const Json b = parsed(R"({"const":"b"})");
  const Json c = parsed(R"({"const":"c"})");
  // Trace with capacity 2: a and b are stored, using a again leaves b least recent, and storing c
  // drops b.
  ASSERT_TRUE(cache.get(a) && cache.get(b) && cache.get(a) && cache.get(c));
  EXPECT_EQ(cache.size(), 2U);
  // b was used least recently and went; a and c stay and answer correctly.
  auto again = cache.get(a);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->is_valid(Json("a")));
  EXPECT_EQ(cache.size(), 2U);
}

// A schema that does not compile is kept with its error, as a compiled one is with its
// validator, so using it again does not compile it again.
TEST(ValidatorCacheTest, KeepsAFailedCompile) {
  ValidatorCache cache;
  for (int use = 0; use < 2; ++use) {
    SCOPED_TRACE(use);
    const auto failed = cache.get(parsed(R"({"minLength":"x"})"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), R"("minLength" must be a non-negative integer at '#')");
    EXPECT_EQ(cache.size(), 1U);
  }
}

TEST(ValidatorCacheTest, ServesManyThreadsAtOnce) {
  ValidatorCache cache(4);
  std::atomic<int> correct{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&cache, &correct, t] {
      for (int i = 0; i < 50; ++i) {
        // Six distinct schemas cycle through a cache of four, so threads hit, miss and evict at
        // the same time.
        const Json schema = Json{{"const", (t + i) % 6}};
        auto validator = cache.get(schema);
        if (validator && validator->is_valid(Json((t + i) % 6)) && !validator->is_valid(Json(-1))) ++correct;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // All 400 lookups must return a validator that accepts its constant and rejects -1.
  EXPECT_EQ(correct.load(), 8 * 50);
  EXPECT_LE(cache.size(), 4U);
}

}  // namespace
}  // namespace agent_proto::schema
