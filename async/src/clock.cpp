#include "agent_async/clock.hpp"

#include <algorithm>
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent_async/timer_duration.hpp"
#include "doorbell.hpp"

namespace agent_async {

namespace {

namespace asio = boost::asio;

class SystemClock final : public Clock {
 public:
  WallTime wall_now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  MonotonicTime monotonic_now() const override { return std::chrono::steady_clock::now(); }

  Task<bool> wait_until(WallTime instant) const override {
    const WallTime now = wall_now();
    if (instant <= now) co_return true;
    // The two readings may lie on either side of the epoch, far apart: their difference is
    // taken with an overflow check and saturated like every other timer duration.
    constexpr std::int64_t kLimit = std::chrono::nanoseconds(timer_ms(kMaxTimerMs)).count();
    std::int64_t remaining = 0;
    if (__builtin_sub_overflow(instant.time_since_epoch().count(), now.time_since_epoch().count(), &remaining)) {
      remaining = kLimit;
    }
    remaining = std::min(remaining, kLimit);
    auto executor = co_await asio::this_coro::executor;
    detail::Doorbell bell(std::move(executor));
    const detail::SleepEnd end =
        co_await detail::sleep_on_until(bell, std::chrono::steady_clock::now() + std::chrono::nanoseconds(remaining));
    co_return end != detail::SleepEnd::cancelled;
  }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace agent_async
