#include "agent_async/manual_clock.hpp"

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "doorbell.hpp"

namespace agent_async {

namespace asio = boost::asio;

// One sleeping wait: its doorbell and whether it is still listed. Guarded by the clock's mutex.
struct ManualClock::Waiter {
  detail::Doorbell* bell = nullptr;
  bool listed = false;
  std::multimap<std::int64_t, Waiter*>::iterator position;
};

// Takes a waiter's entry out when its wait ends however it ends, the frame's destruction included.
struct ManualClock::Unlist {
  const ManualClock& clock;
  Waiter& waiter;
  ~Unlist() {
    std::lock_guard lock(clock.mutex_);
    if (!waiter.listed) return;
    clock.waiters_.erase(waiter.position);
    waiter.listed = false;
    clock.waiters_changed_.notify_all();
  }
};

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
  wake_due();
}

void ManualClock::set_wall(WallTime wall) {
  wall_.store(wall.time_since_epoch().count(), std::memory_order_release);
  wake_due();
}

void ManualClock::wake_due() {
  std::lock_guard lock(mutex_);
  // Read under the lock: a waiter that listed itself before this read is due or not by it, and
  // one that lists itself later reads the moved time itself.
  const std::int64_t now = wall_.load(std::memory_order_acquire);
  const auto end = waiters_.upper_bound(now);
  for (auto it = waiters_.begin(); it != end; ++it) {
    it->second->listed = false;
    // Under the lock: the waiter's frame, and its bell, cannot go before the entry is out.
    it->second->bell->ring();
  }
  waiters_.erase(waiters_.begin(), end);
  waiters_changed_.notify_all();
}

std::size_t ManualClock::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

bool ManualClock::wait_for_waiters(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  return waiters_changed_.wait_for(lock, bound, [&] { return waiters_.size() == count; });
}

Task<bool> ManualClock::wait_until(WallTime instant) const {
  const std::int64_t due = instant.time_since_epoch().count();
  if (wall_.load(std::memory_order_acquire) >= due) co_return true;
  auto executor = co_await asio::this_coro::executor;
  detail::Doorbell bell(std::move(executor));
  Waiter waiter;
  waiter.bell = &bell;
  const Unlist unlist{*this, waiter};
  bool reached = false;
  {
    std::lock_guard lock(mutex_);
    reached = wall_.load(std::memory_order_acquire) >= due;
    if (!reached) {
      waiter.position = waiters_.emplace(due, &waiter);
      waiter.listed = true;
      waiters_changed_.notify_all();
    }
  }
  if (reached) co_return true;
  // Only a due instant rings the bell, so the first ring ends the wait.
  co_return co_await detail::sleep_on(bell);
}

}  // namespace agent_async
