#pragma once

// The waits of `OneShot<T>`. Included by the source files that await a value-carrying one-shot;
// they include Asio themselves, and so does this header (for the coroutine type).

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "agent_async/one_shot.hpp"

namespace agent_async {

template <class T>
Task<typename OneShot<T>::Result> OneShot<T>::wait_as(bool cancellable, std::optional<OneShotDeadline> deadline) {
  const std::shared_ptr<detail::OneShotCore> core = core_;
  auto outcome = co_await core->wait(cancellable, deadline);
  co_return to_result(std::move(outcome));
}

template <class T>
template <class Token>
auto OneShot<T>::async_wait_until(OneShotDeadline deadline, Token&& token) {
  auto initiate = [](auto handler, std::shared_ptr<detail::OneShotCore> core, OneShotDeadline until) {
    const boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
    boost::asio::cancellation_slot slot = boost::asio::get_associated_cancellation_slot(handler);
    core->wait_async(
        [handler = std::move(handler)](detail::OneShotCore::Outcome outcome) mutable {
          std::move(handler)(to_result(std::move(outcome)));
        },
        executor, slot, until);
  };
  return boost::asio::async_initiate<Token, void(Result)>(initiate, token, core_, deadline);
}

template <class T>
Task<typename OneShot<T>::Result> OneShot<T>::wait() {
  return wait_as(false, std::nullopt);
}

template <class T>
Task<typename OneShot<T>::Result> OneShot<T>::wait_cancellable() {
  return wait_as(true, std::nullopt);
}

template <class T>
Task<typename OneShot<T>::Result> OneShot<T>::wait_until(OneShotDeadline deadline) {
  return wait_as(true, deadline);
}

}  // namespace agent_async
