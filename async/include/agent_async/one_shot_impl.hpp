#pragma once

// The waits of `OneShot<T>`. Included by the source files that await a value-carrying one-shot;
// they include Asio themselves, and so does this header (for the coroutine type).

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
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
void OneShot<T>::wait_async(std::move_only_function<void(Result)> deliver, const boost::asio::any_io_executor& executor,
                            boost::asio::cancellation_slot slot, OneShotDeadline deadline) {
  core_->wait_async(
      [deliver = std::move(deliver)](detail::OneShotCore::Outcome outcome) mutable {
        deliver(to_result(std::move(outcome)));
      },
      executor, slot, deadline);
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
