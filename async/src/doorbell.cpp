#include "doorbell.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent_async::detail {

namespace asio = boost::asio;

void SleeperList::park(Sleeper& sleeper, Doorbell& bell) noexcept {
  if (sleeper.parked) {
    return;
  }
  sleeper.parked = true;
  sleeper.bell = &bell;
  sleeper.next = nullptr;
  sleeper.prev = tail_;
  if (tail_ != nullptr) {
    tail_->next = &sleeper;
  } else {
    head_ = &sleeper;
  }
  tail_ = &sleeper;
}

void SleeperList::park_first(Sleeper& sleeper, Doorbell& bell) noexcept {
  if (sleeper.parked) {
    return;
  }
  sleeper.parked = true;
  sleeper.bell = &bell;
  sleeper.prev = nullptr;
  sleeper.next = head_;
  if (head_ != nullptr) {
    head_->prev = &sleeper;
  } else {
    tail_ = &sleeper;
  }
  head_ = &sleeper;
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

}  // namespace agent_async::detail
