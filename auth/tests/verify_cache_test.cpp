#include "agent_auth/verify_cache.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_auth/hash.hpp"

namespace agent_auth::verify_cache {
namespace {

using std::chrono::seconds;
using Clock = VerifyCache::Clock;

// A clock that moves only when the test moves it.
struct ManualClock {
  Clock::time_point now{seconds(1000)};
  VerifyCache::Now source() {
    return [this] { return now; };
  }
};

key::ApiKeyPlaintext key_with_digit(char digit) {
  auto key = key::ApiKeyPlaintext::from_plaintext("quelmo_" + std::string(64, digit));
  EXPECT_TRUE(key.has_value());
  return std::move(*key);
}

// The cache is watched through the argon2id cost: while the cost is invalid every
// verification that reaches argon2id fails, so `verify` is true only when it answers from a
// fresh entry.
class VerifyCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hash::set_argon2_cost(8, 1, 1);
    for (char digit : {'1', '2', '3'}) {
      keys_.push_back(key_with_digit(digit));
      auto hashed = hash::hash_key(keys_.back());
      ASSERT_TRUE(hashed.has_value());
      hashes_.push_back(*hashed);
    }
  }
  void TearDown() override { hash::set_argon2_cost(0, 0, 0); }

  static void break_cost() { hash::set_argon2_cost(8, 1, 2); }
  static void mend_cost() { hash::set_argon2_cost(8, 1, 1); }

  bool verify(VerifyCache& cache, std::size_t i) { return cache.verify(keys_[i], hashes_[i]); }

  std::vector<key::ApiKeyPlaintext> keys_;
  std::vector<std::string> hashes_;
  ManualClock clock_;
};

TEST_F(VerifyCacheTest, FreshSuccessIsAnsweredWithoutRecomputing) {
  auto cache = VerifyCache::create(8, 60, clock_.source());
  EXPECT_TRUE(verify(*cache, 0));
  EXPECT_EQ(cache->size(), 1u);
  break_cost();
  clock_.now += seconds(59);
  EXPECT_TRUE(verify(*cache, 0));
  EXPECT_FALSE(verify(*cache, 1));
}

TEST_F(VerifyCacheTest, EntryAtTheTimeToLiveIsRecomputedAndRenewed) {
  auto cache = VerifyCache::create(8, 60, clock_.source());
  EXPECT_TRUE(verify(*cache, 0));
  clock_.now += seconds(60);  // the age is no longer strictly less than the time to live
  break_cost();
  EXPECT_FALSE(verify(*cache, 0));
  EXPECT_EQ(cache->size(), 1u);  // the stale entry stays
  mend_cost();
  EXPECT_TRUE(verify(*cache, 0));  // recomputed; its instant is renewed
  clock_.now += seconds(30);
  break_cost();
  EXPECT_TRUE(verify(*cache, 0));
}

TEST_F(VerifyCacheTest, FailuresAreNeverCached) {
  auto cache = VerifyCache::create(8, 60, clock_.source());
  EXPECT_FALSE(cache->verify(keys_[0], hashes_[1]));
  EXPECT_FALSE(cache->verify(keys_[0], "not a hash"));
  EXPECT_EQ(cache->size(), 0u);
  break_cost();
  EXPECT_FALSE(verify(*cache, 0));
  EXPECT_EQ(cache->size(), 0u);
}

TEST_F(VerifyCacheTest, PairsAreKeyedByKeyAndStoredHashTogether) {
  auto cache = VerifyCache::create(8, 60, clock_.source());
  EXPECT_TRUE(verify(*cache, 0));
  break_cost();
  // The same key against another stored text, and another key against the cached text, miss.
  EXPECT_FALSE(cache->verify(keys_[0], hashes_[1]));
  EXPECT_FALSE(cache->verify(keys_[1], hashes_[0]));
  EXPECT_TRUE(verify(*cache, 0));
}

TEST_F(VerifyCacheTest, CapacityZeroHoldsOneEntry) {
  auto cache = VerifyCache::create(0, 60, clock_.source());
  EXPECT_TRUE(verify(*cache, 0));
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_TRUE(verify(*cache, 1));
  EXPECT_EQ(cache->size(), 1u);
  break_cost();
  EXPECT_TRUE(verify(*cache, 1));
  EXPECT_FALSE(verify(*cache, 0));
}

TEST_F(VerifyCacheTest, EvictsTheLeastRecentlyUsedEntry) {
  auto cache = VerifyCache::create(2, 60, clock_.source());
  EXPECT_TRUE(verify(*cache, 0));
  EXPECT_TRUE(verify(*cache, 1));
  EXPECT_TRUE(verify(*cache, 0));  // a hit makes entry 0 the most recently used
  EXPECT_TRUE(verify(*cache, 2));  // evicts entry 1
  EXPECT_EQ(cache->size(), 2u);
  break_cost();
  EXPECT_TRUE(verify(*cache, 0));
  EXPECT_TRUE(verify(*cache, 2));
  EXPECT_FALSE(verify(*cache, 1));
}

TEST_F(VerifyCacheTest, TimeToLiveZeroRecomputesAndStillRecords) {
  auto cache = VerifyCache::create(8, 0, clock_.source());
  EXPECT_TRUE(verify(*cache, 0));
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_TRUE(verify(*cache, 1));
  EXPECT_EQ(cache->size(), 2u);
  break_cost();
  EXPECT_FALSE(verify(*cache, 0));
}

TEST_F(VerifyCacheTest, HugeTimeToLiveSaturates) {
  auto cache = VerifyCache::create(8, std::numeric_limits<std::uint64_t>::max(), clock_.source());
  EXPECT_TRUE(verify(*cache, 0));
  clock_.now += std::chrono::hours(24 * 365 * 200);
  break_cost();
  EXPECT_TRUE(verify(*cache, 0));
}

TEST_F(VerifyCacheTest, DefaultClockIsMonotonic) {
  auto cache = VerifyCache::create(8, 3600);
  EXPECT_TRUE(verify(*cache, 0));
  break_cost();
  EXPECT_TRUE(verify(*cache, 0));
}

TEST_F(VerifyCacheTest, SharedByManyThreads) {
  auto cache = VerifyCache::create(2, 60, clock_.source());
  std::atomic<int> accepted = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        const std::size_t i = static_cast<std::size_t>(t + round) % keys_.size();
        if (cache->verify(keys_[i], hashes_[i])) ++accepted;
        // A wrong pair is refused however the threads interleave.
        if (cache->verify(keys_[i], hashes_[(i + 1) % keys_.size()])) ++accepted;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(accepted.load(), 20);
  EXPECT_LE(cache->size(), 2u);
}

}  // namespace
}  // namespace agent_auth::verify_cache
