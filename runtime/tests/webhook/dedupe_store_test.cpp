// The replay memory of the webhook ingress on a manual clock: values per scope, their windows,
// the capacity of a scope (0 acting as 1), forgetting a value, and one winner among concurrent
// checks of one value.

#include "agent_runtime/webhook/dedupe_store.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_async/manual_clock.hpp"
#include "support/instants.hpp"
#include "support/run_task.hpp"

namespace agent_runtime::webhook {
namespace {

using namespace std::chrono_literals;
using test_support::at;
using test_support::run_task;

class DedupeStoreTest : public testing::Test {
 protected:
  // Answers whether the value was a replay; a task that yields no result reads as false, the same
  // as a fresh value.
  bool check(InMemoryDedupeStore& store, std::string scope, std::string value, std::chrono::seconds window = 60s) {
    return run_task(store.check_and_record(std::move(scope), std::move(value), window)).value_or(false);
  }

  std::shared_ptr<agent_async::ManualClock> clock_ = std::make_shared<agent_async::ManualClock>(at("2025-03-01T09:00:00Z"));
};

// Trace: "k" is recorded at +0 s for 60 s and is a replay at +59 s. At +60 s, the exact end of its
// window, it counts as fresh, so the end is exclusive, and that check records it again.
TEST_F(DedupeStoreTest, AValueIsAReplayWithinItsWindowOnly) {
  InMemoryDedupeStore store(10, clock_);
  EXPECT_FALSE(check(store, "hook", "k"));
  clock_->advance(59s);
  EXPECT_TRUE(check(store, "hook", "k", 3600s));
  // The window is not extended by a replay.
  clock_->advance(1s);
  EXPECT_FALSE(check(store, "hook", "k"));
  EXPECT_TRUE(check(store, "hook", "k"));
  // Scopes are apart, and so are values that differ in one byte.
  EXPECT_FALSE(check(store, "other", "k"));
  EXPECT_FALSE(check(store, "hook", "K"));
  // A window of 0 remembers nothing; one of any length never overflows.
  EXPECT_FALSE(check(store, "zero", "v", 0s));
  EXPECT_FALSE(check(store, "zero", "v", 0s));
  // Fifty years on the value is still held, so adding seconds::max to the clock did not wrap its
  // expiry into the past.
  EXPECT_FALSE(check(store, "long", "v", std::chrono::seconds::max()));
  clock_->advance(std::chrono::hours(24 * 365 * 50));
  EXPECT_TRUE(check(store, "long", "v"));
}

// Replays are checked before fresh values because a fresh check records its value and, in a full
// scope, pushes out the oldest. With capacity 2, "a","b","c" leave "b","c", and checking "a" first
// would push "b" out.
TEST_F(DedupeStoreTest, AFullScopeForgetsItsOldestValue) {
  struct Case {
    std::string name;
    std::size_t capacity;
    std::vector<std::string> recorded;
    std::vector<std::string> replays;
    std::vector<std::string> fresh;
  };
  const std::vector<Case> cases = {
      {"CapacityTwo", 2, {"a", "b", "c"}, {"b", "c"}, {"a"}},
      {"CapacityZeroActsAsOne", 0, {"a", "b"}, {"b"}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryDedupeStore store(c.capacity, clock_);
    for (const auto& value : c.recorded) EXPECT_FALSE(check(store, "hook", value));
    for (const auto& value : c.replays) EXPECT_TRUE(check(store, "hook", value)) << value;
    for (const auto& value : c.fresh) EXPECT_FALSE(check(store, "hook", value)) << value;
  }
}

TEST_F(DedupeStoreTest, KeepsDigestsNotValues) {
  InMemoryDedupeStore store(3, clock_);
  // Ten values of 1 << 20 bytes, each one letter repeated ('a' to 'j'), go into a scope of
  // capacity 3; only the last three stay, and 'j' is among them.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(check(store, "hook", std::string(1 << 20, static_cast<char>('a' + i))));
  EXPECT_EQ(store.recorded("hook"), 3U);
  EXPECT_TRUE(check(store, "hook", std::string(1 << 20, 'j')));
}

TEST_F(DedupeStoreTest, AForgottenValueIsFreshAgain) {
  InMemoryDedupeStore store(10, clock_);
  EXPECT_FALSE(check(store, "hook", "k"));
  EXPECT_FALSE(check(store, "hook", "other"));
  // Forgetting succeeds both for a known value and for a scope never used, and it leaves the
  // scope's other values in place.
  ASSERT_TRUE(test_support::run_void_task(store.forget("hook", "k")));
  ASSERT_TRUE(test_support::run_void_task(store.forget("unknown", "k")));
  EXPECT_FALSE(check(store, "hook", "k"));
  EXPECT_TRUE(check(store, "hook", "other"));
}

TEST_F(DedupeStoreTest, ConcurrentChecksOfOneValueHaveOneWinner) {
  InMemoryDedupeStore store(10, clock_);
  std::vector<agent_async::Task<bool>> checks;
  // All thirty-two checks of one value are created before any of them runs, then run together;
  // exactly one may see the value as fresh.
  for (int i = 0; i < 32; ++i) checks.push_back(store.check_and_record("hook", "same", 60s));
  int fresh = 0;
  for (const auto& replay : test_support::run_concurrently(std::move(checks), 4)) {
    ASSERT_TRUE(replay.has_value());
    if (!*replay) ++fresh;
  }
  EXPECT_EQ(fresh, 1);
}

}  // namespace
}  // namespace agent_runtime::webhook
