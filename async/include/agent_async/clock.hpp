#pragma once

// The clock services read the time through, so that tests can drive time by hand. A clock gives
// two readings: wall time (UTC, nanoseconds since the Unix epoch; the type that
// agent_proto::time::Timestamp names, for instants that are stored, shown or compared with dates)
// and a monotonic reading (for elapsed times: uptime, time limits, ages of cache entries), which
// never goes back. The system clock reads the process's clocks; `ManualClock` (manual_clock.hpp)
// is moved by the test. A clock also waits until a wall instant (`wait_until`), so that a service
// that sleeps until a time of day (a schedule's next fire) can be driven by a test's clock; other
// timers still run on the io_context's own clock.

#include <chrono>
#include <memory>

#include "agent_async/task.hpp"

namespace agent_async {

// Wall time: UTC, nanoseconds since 1970-01-01T00:00:00Z.
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;
// A monotonic reading.
using MonotonicTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  // The current wall time. May jump in either direction between calls (the system clock can be
  // set). Thread-safe; never blocks.
  [[nodiscard]] virtual WallTime wall_now() const = 0;

  // The current monotonic reading: never less than an earlier reading of the same clock.
  // Thread-safe; never blocks.
  [[nodiscard]] virtual MonotonicTime monotonic_now() const = 0;

  // Waits until the wall time reaches `instant`: completes with true at once when it has already,
  // and with false when the waiting coroutine is cancelled through its cancellation slot first
  // (also when it was cancelled before it got here). The process's clock times the wait on the
  // monotonic clock from the wall reading at the start (the difference saturated at
  // `kMaxTimerMs`), so a wall clock that is set meanwhile makes it end early or late: a caller
  // that needs the instant itself reads `wall_now` when it ends and waits again. `ManualClock`
  // ends it when the test moves its wall time to or past `instant`. Call it from a coroutine on
  // an io_context; the waiter resumes on its own executor. Never blocks a thread.
  [[nodiscard]] virtual Task<bool> wait_until(WallTime instant) const = 0;
};

// The process's clocks: std::chrono::system_clock for wall time and std::chrono::steady_clock
// for the monotonic reading and for the waits. One shared instance; never null.
[[nodiscard]] std::shared_ptr<const Clock> system_clock();

}  // namespace agent_async
