#pragma once

// The Asio operation of `WakeSignal`, for the source files that await it; they include Asio
// themselves, and so does this header.

#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

#include "agent_async/wake_signal.hpp"

namespace agent_async {

template <class Token>
auto WakeSignal::async_wait(Token&& token) {
  auto initiate = [](auto handler, WakeSignal* signal) {
    boost::asio::cancellation_slot slot = boost::asio::get_associated_cancellation_slot(handler);
    signal->wait_async(
        [handler = std::move(handler)](boost::system::error_code error) mutable { std::move(handler)(error); }, slot);
  };
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(initiate, token, this);
}

}  // namespace agent_async
