#pragma once

// Runs one storage operation's body on the blocking pool with a pooled connection: the body
// gets the connection for its whole run (all its statements, its transaction) and returns the
// operation's result. The awaiting coroutine is resumed on its own executor afterwards. A
// connection that cannot be had within the pool's time-out fails the operation with the
// backend's query failure (retryable).

#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_async/blocking_pool.hpp"
#include "agent_storage/error.hpp"
#include "sql/pool.hpp"

namespace agent_storage::sql {

// `backend` is "sqlite" or "postgres"; it names the query failure. The body must not throw.
template <typename T, typename Conn>
agent_async::Task<std::expected<T, error::StorageError>> with_connection(
    agent_async::BlockingPool& blocking, Pool<Conn>& pool, std::string_view backend,
    std::function<std::expected<T, error::StorageError>(Conn&)> body) {
  std::optional<std::expected<T, error::StorageError>> out;
  std::function<void()> work = [&] {
    auto lease = pool.acquire();
    if (!lease) {
      out.emplace(std::unexpected(error::StorageError::query_failed(backend, lease.error().to_source())));
      return;
    }
    out.emplace(body(**lease));
  };
  co_await blocking.run(std::move(work));
  co_return std::move(*out);
}

// The body of an operation made of one step: `step` called with the connection and the body's
// own copies of `args` (kept for the life of the body). `step` returns the operation's result.
template <typename Conn, typename Step, typename... Args>
auto bind_step(Step step, Args... args) {
  using Result = std::invoke_result_t<Step, Conn&, const Args&...>;
  return std::function<Result(Conn&)>(
      [step, ... args = std::move(args)](Conn& connection) { return step(connection, args...); });
}

}  // namespace agent_storage::sql
