#pragma once

// The asynchronous result type of the provider library, named without including Asio. Every
// operation that waits on the network returns an `Awaitable<T>`: Asio's coroutine type on the
// runtime's executor, so callers simply `co_await` it from their own coroutines. This header
// only declares the two Asio types; code that awaits includes <boost/asio/awaitable.hpp> (or any
// Asio header that brings it) itself.

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace agent_providers {

template <class T>
using Awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;

}  // namespace agent_providers
