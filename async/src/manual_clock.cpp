#include "agent_async/manual_clock.hpp"

namespace agent_async {

namespace {

std::int64_t to_nanos(MonotonicTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

ManualClock::ManualClock(WallTime wall, MonotonicTime monotonic)
    : wall_(wall.time_since_epoch().count()), monotonic_(to_nanos(monotonic)) {}

WallTime ManualClock::wall_now() const {
  return WallTime(std::chrono::nanoseconds(wall_.load(std::memory_order_acquire)));
}

MonotonicTime ManualClock::monotonic_now() const {
  return MonotonicTime(
      std::chrono::duration_cast<MonotonicTime::duration>(std::chrono::nanoseconds(monotonic_.load(std::memory_order_acquire))));
}

void ManualClock::advance(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() <= 0) return;
  monotonic_.fetch_add(elapsed.count(), std::memory_order_acq_rel);
  wall_.fetch_add(elapsed.count(), std::memory_order_acq_rel);
}

void ManualClock::set_wall(WallTime wall) { wall_.store(wall.time_since_epoch().count(), std::memory_order_release); }

}  // namespace agent_async
