#pragma once

// A clock for tests: it stands still until the test moves it. `advance` moves both readings
// forward together, as time passing does; `set_wall` jumps the wall time alone, as setting the
// system clock does, and leaves the monotonic reading where it is. Either move ends the waits of
// `wait_until` whose instant the wall time has reached, each waiter resumed on its own executor;
// nothing else ends them but the waiter's cancellation. A test that must know the waiters are
// asleep before it moves the clock asks `waiting` or blocks in `wait_for_waiters`.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "agent_async/clock.hpp"

namespace agent_async {

namespace detail {
struct Doorbell;
}  // namespace detail

class ManualClock final : public Clock {
 public:
  // A clock reading `wall` and `monotonic` until it is moved.
  explicit ManualClock(WallTime wall, MonotonicTime monotonic = MonotonicTime{});

  [[nodiscard]] WallTime wall_now() const override;
  [[nodiscard]] MonotonicTime monotonic_now() const override;

  // Completes with true once `advance` or `set_wall` has moved the wall time to or past `instant`
  // (at once when it is there already), with false when the waiting coroutine is cancelled
  // first. A wall time set back after the wait ended does not undo it. The clock must outlive
  // the wait. Call it from a coroutine on an io_context.
  [[nodiscard]] Task<bool> wait_until(WallTime instant) const override;

  // Moves both readings forward by `elapsed`; a negative amount moves nothing. Then ends the
  // waits that are due. Thread-safe; never blocks on a waiter.
  void advance(std::chrono::nanoseconds elapsed);

  // Sets the wall time to `wall`, earlier or later; the monotonic reading stays. Then ends the
  // waits that are due. Thread-safe; never blocks on a waiter.
  void set_wall(WallTime wall);

  // The number of coroutines asleep in `wait_until` now. Thread-safe.
  [[nodiscard]] std::size_t waiting() const;

  // Blocks the calling thread until exactly `count` coroutines are asleep in `wait_until` (true),
  // or `bound` has passed (false). Never call it on a thread that runs the waiters.
  [[nodiscard]] bool wait_for_waiters(std::size_t count, std::chrono::milliseconds bound) const;

 private:
  struct Waiter;
  struct Unlist;

  // Ends every wait whose instant is not later than the wall time.
  void wake_due();

  // Nanoseconds since each clock's epoch.
  std::atomic<std::int64_t> wall_;
  std::atomic<std::int64_t> monotonic_;
  // The sleeping waits by instant (nanoseconds since the epoch); each entry lives on its waiter's
  // coroutine frame and leaves the map before the frame does.
  mutable std::mutex mutex_;
  mutable std::condition_variable waiters_changed_;
  mutable std::multimap<std::int64_t, Waiter*> waiters_;
};

}  // namespace agent_async
