#pragma once

// The waits of `OneShot<T>`. Included by the source files that await a value-carrying one-shot;
// they include Asio themselves, and so does this header (for the coroutine type).

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "agent_async/one_shot.hpp"

namespace agent_async {

template <class T>
Task<typename OneShot<T>::Result> OneShot<T>::wait() {
  const std::shared_ptr<detail::OneShotCore> core = core_;
  auto outcome = co_await core->wait(false);
  co_return to_result(std::move(outcome));
}

template <class T>
Task<typename OneShot<T>::Result> OneShot<T>::wait_cancellable() {
  const std::shared_ptr<detail::OneShotCore> core = core_;
  auto outcome = co_await core->wait(true);
  co_return to_result(std::move(outcome));
}

template <class T>
Task<typename OneShot<T>::Result> OneShot<T>::wait_until(OneShotDeadline deadline) {
  const std::shared_ptr<detail::OneShotCore> core = core_;
  auto outcome = co_await core->wait_until(deadline);
  co_return to_result(std::move(outcome));
}

}  // namespace agent_async
