#pragma once

// The clock services read the time through, so that tests can drive time by hand. A clock gives
// two readings: wall time (UTC, nanoseconds since the Unix epoch; the type that
// agent_proto::time::Timestamp names, for instants that are stored, shown or compared with dates)
// and a monotonic reading (for elapsed times: uptime, time limits, ages of cache entries), which
// never goes back. The system clock reads the process's clocks; `ManualClock` (manual_clock.hpp)
// is moved by the test. A clock arms no timer: timers still run on the io_context's own clock.

#include <chrono>
#include <memory>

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
};

// The process's clocks: std::chrono::system_clock for wall time and std::chrono::steady_clock
// for the monotonic reading. One shared instance; never null.
[[nodiscard]] std::shared_ptr<const Clock> system_clock();

}  // namespace agent_async
