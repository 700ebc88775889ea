#include "doorbell.hpp"

#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent_async::detail {

namespace asio = boost::asio;

void SleeperList::link(Sleeper& sleeper, Doorbell& bell, bool at_front) noexcept {
  if (sleeper.parked) {
    return;
  }
  sleeper.parked = true;
  sleeper.bell = &bell;
  Sleeper*& end = at_front ? head_ : tail_;
  Sleeper*& other_end = at_front ? tail_ : head_;
  // Towards the list's inside: `next` from the front, `prev` from the back.
  (at_front ? sleeper.next : sleeper.prev) = end;
  (at_front ? sleeper.prev : sleeper.next) = nullptr;
  if (end != nullptr) {
    (at_front ? end->prev : end->next) = &sleeper;
  } else {
    other_end = &sleeper;
  }
  end = &sleeper;
}

void SleeperList::unpark(Sleeper& sleeper) noexcept {
  if (!sleeper.parked) {
    return;
  }
  if (sleeper.prev != nullptr) {
    sleeper.prev->next = sleeper.next;
  } else {
    head_ = sleeper.next;
  }
  if (sleeper.next != nullptr) {
    sleeper.next->prev = sleeper.prev;
  } else {
    tail_ = sleeper.prev;
  }
  sleeper.parked = false;
  sleeper.prev = nullptr;
  sleeper.next = nullptr;
}

bool SleeperList::wake_first() noexcept {
  Sleeper* first = head_;
  if (first == nullptr) {
    return false;
  }
  Doorbell* bell = first->bell;
  unpark(*first);
  bell->ring();
  return true;
}

void SleeperList::wake_all() noexcept {
  while (wake_first()) {
  }
}

Task<bool> sleep_on(Doorbell& bell) {
  // A coroutine cancelled before it got here does not start a receive that would throw.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    co_return false;
  }
  auto [error] = co_await bell.channel.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !error;
}

Task<void> sleep_through_cancellation(Doorbell& bell) {
  // An empty slot: the coroutine's cancellation does not reach the receive.
  auto [error] = co_await bell.channel.async_receive(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  static_cast<void>(error);
}

// What the timer of a deadline sleep shares with the sleep: the bell while the sleep lasts, and
// whether the deadline came. (At namespace scope: a coroutine frame may not hold local types.)
struct DeadlineAlarm {
  std::mutex mutex;
  Doorbell* bell = nullptr;
  bool rang = false;

  // Takes the bell away when the sleep ends, however it ends.
  struct Disarm {
    DeadlineAlarm& alarm;
    ~Disarm() {
      std::lock_guard lock(alarm.mutex);
      alarm.bell = nullptr;
    }
  };
};

Task<SleepEnd> sleep_on_until(Doorbell& bell, std::chrono::steady_clock::time_point deadline) {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    co_return SleepEnd::cancelled;
  }
  // The deadline rings the bell too, so the sleep is one receive and nothing races inside this
  // frame (on an io_context that several threads run, two racing operations could both complete
  // on other threads while the race was still starting). The timer's handler touches only the
  // alarm, which outlives this frame; the bell is reached through it only while the frame lives.
  auto alarm = std::make_shared<DeadlineAlarm>();
  alarm->bell = &bell;
  const DeadlineAlarm::Disarm disarm{*alarm};
  asio::steady_timer timer(bell.channel.get_executor(), deadline);
  timer.async_wait([alarm](const boost::system::error_code& error) {
    if (error) return;
    std::lock_guard lock(alarm->mutex);
    alarm->rang = true;
    if (alarm->bell != nullptr) alarm->bell->ring();
  });
  const bool rung = co_await sleep_on(bell);
  if (!rung) {
    co_return SleepEnd::cancelled;
  }
  // A ring and the deadline may both have come; the caller looks at its state after either.
  std::lock_guard lock(alarm->mutex);
  co_return alarm->rang ? SleepEnd::timed_out : SleepEnd::rung;
}

}  // namespace agent_async::detail
