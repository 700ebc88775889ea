#pragma once

// The name of an asynchronous operation's result in public headers: `Task<T>` is the coroutine
// type of the one io_context that runs every task (Boost.Asio's awaitable on its default
// executor). Only forward declarations are made here, so a header that declares coroutines
// pulls in no Asio; the source files that define or await them include Asio themselves.

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace agent_async {

template <typename T>
using Task = boost::asio::awaitable<T, boost::asio::any_io_executor>;

}  // namespace agent_async
