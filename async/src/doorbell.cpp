#include "doorbell.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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

namespace {

// The race of `sleep_on_until`, run on a strand of its own. The group starts its two operations
// one after the other and then looks at them again; on an io_context that several threads run,
// both could otherwise complete on another thread in between (a bell rung before the wait and a
// deadline already past), ending this coroutine and its timer while the group still cancels it.
// On the strand, the completions wait until the group has started.
Task<SleepEnd> race_bell_and_timer(Doorbell& bell, std::chrono::steady_clock::time_point deadline) {
  auto strand = co_await asio::this_coro::executor;
  asio::steady_timer timer(strand, deadline);
  auto [order, ring_error, timer_error] =
      co_await asio::experimental::make_parallel_group(bell.channel.async_receive(asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::as_tuple(asio::use_awaitable));
  if (order[0] == 0) {
    co_return ring_error ? SleepEnd::cancelled : SleepEnd::rung;
  }
  co_return timer_error ? SleepEnd::cancelled : SleepEnd::timed_out;
}

}  // namespace

Task<SleepEnd> sleep_on_until(Doorbell& bell, std::chrono::steady_clock::time_point deadline) {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    co_return SleepEnd::cancelled;
  }
  // The awaiting coroutine's cancellation reaches the race through the spawn.
  co_return co_await asio::co_spawn(asio::make_strand(bell.channel.get_executor()),
                                    race_bell_and_timer(bell, deadline), asio::use_awaitable);
}

}  // namespace agent_async::detail
