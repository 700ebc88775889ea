#pragma once

// A clock for tests: it stands still until the test moves it. `advance` moves both readings
// forward together, as time passing does; `set_wall` jumps the wall time alone, as setting the
// system clock does, and leaves the monotonic reading where it is.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "agent_async/clock.hpp"

namespace agent_async {

class ManualClock final : public Clock {
 public:
  // A clock reading `wall` and `monotonic` until it is moved.
  explicit ManualClock(WallTime wall, MonotonicTime monotonic = MonotonicTime{});

  [[nodiscard]] WallTime wall_now() const override;
  [[nodiscard]] MonotonicTime monotonic_now() const override;

  // Moves both readings forward by `elapsed`; a negative amount moves nothing. Thread-safe.
  void advance(std::chrono::nanoseconds elapsed);

  // Sets the wall time to `wall`, earlier or later; the monotonic reading stays. Thread-safe.
  void set_wall(WallTime wall);

 private:
  // Nanoseconds since each clock's epoch.
  std::atomic<std::int64_t> wall_;
  std::atomic<std::int64_t> monotonic_;
};

}  // namespace agent_async
