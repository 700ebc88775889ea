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

}  // namespace agent_storage::sql
