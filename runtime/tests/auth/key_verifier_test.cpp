#include "agent_runtime/auth/key_verifier.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent_async/log_completion.hpp"
#include "agent_auth/hash.hpp"
#include "support/run_task.hpp"

namespace agent_runtime::auth {
namespace {

using agent_auth::key::ApiKeyPlaintext;
using agent_auth::verify_cache::VerifyCache;

// The verification cache's clock, which a check reads on the CPU pool right after argon2id
// has matched: it holds every caller until the test lets them go, and counts how many it holds
// at once.
class HoldingClock {
 public:
  VerifyCache::Clock::time_point now() {
    std::unique_lock lock(mutex_);
    ++inside_;
    most_ = std::max(most_, inside_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --inside_;
    return VerifyCache::Clock::now();
  }

  // Waits until `count` callers are held; false when they do not come within the task deadline.
  bool wait_holding(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, test_support::kTaskDeadline, [&] { return inside_ >= count; });
  }

  // Lets every caller through from now on.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

  int most() {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  int most_ = 0;
  bool open_ = false;
};

agent_async::Task<bool> verify_owned(KeyVerifier& verifier, std::shared_ptr<ApiKeyPlaintext> key, std::string hash) {
  co_return co_await verifier.verify(*key, std::move(hash));
}

// Whether a callable handed to `pool` now runs, within the task deadline.
bool runs_meanwhile(agent_async::BlockingPool& pool) {
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> done = ran->get_future();
  pool.post([ran] { ran->set_value(); });
  return done.wait_for(test_support::kTaskDeadline) == std::future_status::ready;
}

// Checks of keys the cache does not know take at most half of the CPU pool's threads (one on a
// pool of one), however many wait; the other threads stay free for other work, which runs while
// the checks are held.
TEST(KeyVerifierTest, UnknownKeysTakeAtMostHalfOfTheCpuPool) {
  agent_auth::hash::set_argon2_cost(8, 1, 1);
  struct Case {
    std::string_view name;
    std::size_t threads;
    int most;
  };
  const std::vector<Case> cases = {
      {"OneThread", 1, 1}, {"TwoThreads", 2, 1}, {"ThreeThreads", 3, 1}, {"FourThreads", 4, 2}, {"NineThreads", 9, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t calls = c.threads + 2;
    std::vector<std::shared_ptr<ApiKeyPlaintext>> keys;
    std::vector<std::string> hashes;
    for (std::size_t i = 0; i < calls; ++i) {
      keys.push_back(std::make_shared<ApiKeyPlaintext>(ApiKeyPlaintext::generate()));
      hashes.push_back(agent_auth::hash::hash_key(*keys.back()).value());
    }
    HoldingClock clock;
    const auto pool = std::make_shared<agent_async::BlockingPool>(c.threads);
    KeyVerifier verifier(VerifyCache::create(64, 3600, [&clock] { return clock.now(); }), pool);

    std::vector<agent_async::Task<bool>> checks;
    for (std::size_t i = 0; i < calls; ++i) checks.push_back(verify_owned(verifier, keys[i], hashes[i]));
    bool reached = false;
    bool other_work_ran = false;
    const bool room_left = c.threads > static_cast<std::size_t>(c.most);
    std::jthread opener([&] {
      reached = clock.wait_holding(c.most);
      if (reached && room_left) other_work_ran = runs_meanwhile(*pool);
      clock.open();
    });
    const auto verified = test_support::run_concurrently(std::move(checks), 2);
    opener.join();

    EXPECT_TRUE(reached);
    EXPECT_EQ(clock.most(), c.most);
    EXPECT_EQ(other_work_ran, room_left);
    for (const auto& result : verified) EXPECT_EQ(result, std::optional<bool>(true));
  }
  agent_auth::hash::set_argon2_cost(0, 0, 0);
}

// A key verified recently is accepted at once, without a turn: wrong keys that hold every turn
// while their checks wait for the pool do not hold it up.
TEST(KeyVerifierTest, AKeyVerifiedRecentlyNeedsNoTurn) {
  agent_auth::hash::set_argon2_cost(8, 1, 1);
  const auto known = std::make_shared<ApiKeyPlaintext>(ApiKeyPlaintext::generate());
  const std::string known_hash = agent_auth::hash::hash_key(*known).value();
  auto pool = std::make_shared<agent_async::BlockingPool>(1);
  KeyVerifier verifier(VerifyCache::create(64, 3600), pool);
  ASSERT_EQ(test_support::run_task(verify_owned(verifier, known, known_hash)), std::optional<bool>(true));

  boost::asio::io_context io;
  // The pool's only thread waits until the test lets it go, so checks that took a turn wait.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::function<void()> hold = [released] { released.wait(); };
  const auto held = [](std::shared_ptr<agent_async::BlockingPool> on, std::function<void()> job) -> agent_async::Task<void> {
    co_await on->run(std::move(job));
  };
  boost::asio::co_spawn(io, held(pool, hold), agent_async::LogCompletion{"pool holder"});
  std::vector<std::shared_ptr<ApiKeyPlaintext>> strangers;
  for (std::size_t i = 0; i < KeyVerifier::max_concurrent_checks(pool->size()); ++i) {
    strangers.push_back(std::make_shared<ApiKeyPlaintext>(ApiKeyPlaintext::generate()));
    boost::asio::co_spawn(io, verify_owned(verifier, strangers.back(), known_hash),
                          agent_async::LogCompletion{"wrong key"});
  }
  std::optional<bool> answered;
  boost::asio::co_spawn(io, verify_owned(verifier, known, known_hash),
                        [&answered](std::exception_ptr, bool verified) { answered = verified; });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!answered && std::chrono::steady_clock::now() < give_up) io.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(answered, std::optional<bool>(true));

  release.set_value();
  io.run_for(std::chrono::milliseconds(200));
  pool->join();
  agent_auth::hash::set_argon2_cost(0, 0, 0);
}

}  // namespace
}  // namespace agent_runtime::auth
