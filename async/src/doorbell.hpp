#pragma once

// The sleeping place of one waiting coroutine, shared by the async primitives of this library
// (sleeper_list.hpp says how they park it). Ringing never runs the sleeper inline, it posts its
// resumption; so no Asio object outlives a wait, and waking needs no executor of the waker's.

#include <chrono>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "agent_async/sleeper_list.hpp"
#include "agent_async/task.hpp"

namespace agent_async::detail {

struct Doorbell {
  explicit Doorbell(boost::asio::any_io_executor executor) : channel(std::move(executor), 1) {}

  // Wakes the sleeper, or makes its next sleep return at once. Rings after the first one before
  // the sleeper woke are lost, which is harmless: a woken sleeper looks at the state again.
  // Thread-safe; never blocks.
  void ring() noexcept { static_cast<void>(channel.try_send(boost::system::error_code{})); }

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

// Takes a sleeper out of its list when its wait ends, however it ends (also when the waiting
// coroutine is destroyed without being resumed because its io_context shut down), so that nobody
// rings a doorbell that is gone. Declare it after the doorbell and the sleeper.
class ParkedGuard {
 public:
  ParkedGuard(std::mutex& mutex, SleeperList& list, Sleeper& sleeper) noexcept
      : mutex_(mutex), list_(list), sleeper_(sleeper) {}
  ParkedGuard(const ParkedGuard&) = delete;
  ParkedGuard& operator=(const ParkedGuard&) = delete;
  ~ParkedGuard() {
    std::lock_guard lock(mutex_);
    list_.unpark(sleeper_);
  }

 private:
  std::mutex& mutex_;
  SleeperList& list_;
  Sleeper& sleeper_;
};

// Sleeps on `bell` until it is rung. Returns true when it was rung, false when the wait was
// cancelled through the awaiting coroutine's cancellation slot (also when the coroutine was
// cancelled before it got here). Must run on the executor the doorbell was made with.
[[nodiscard]] Task<bool> sleep_on(Doorbell& bell);

// Sleeps on `bell` until it is rung, whatever happens to the awaiting coroutine's cancellation
// slot meanwhile. Like every await, it throws operation_aborted when the coroutine was cancelled
// before it got here. Must run on the executor the doorbell was made with.
[[nodiscard]] Task<void> sleep_through_cancellation(Doorbell& bell);

// How a sleep with a deadline ended.
enum class SleepEnd : unsigned char { rung, timed_out, cancelled };

// Sleeps on `bell` until it is rung, `deadline` passes, or the awaiting coroutine is cancelled
// through its cancellation slot (also before it got here); the bell and one timer race, no task
// is spawned. Must run on the executor the doorbell was made with.
[[nodiscard]] Task<SleepEnd> sleep_on_until(Doorbell& bell, std::chrono::steady_clock::time_point deadline);

}  // namespace agent_async::detail
