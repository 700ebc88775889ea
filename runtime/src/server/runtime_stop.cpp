// The end of a running server's work (runtime_server.hpp): the runs in flight, then every task.

#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_log/dispatch.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "server/log_target.hpp"

namespace agent_runtime::server {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// How often a wait for a count to fall looks again.
constexpr std::chrono::milliseconds kPollInterval{10};

// How long the connections get to write what is queued and end before their tasks are cancelled.
constexpr std::chrono::seconds kConnectionsClosing{1};

// Waits until `done()` or `bound` has passed; the last answer of `done`.
agent_async::Task<bool> wait_until(std::function<bool()> done, std::chrono::milliseconds bound) {
  const Clock::time_point deadline = Clock::now() + bound;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (!done()) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) co_return false;
    timer.expires_after(std::min<Clock::duration>(kPollInterval, deadline - now));
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) co_return done();
  }
  co_return true;
}

}  // namespace

agent_async::Task<std::size_t> RuntimeServer::stop_runs(std::chrono::milliseconds bound) const {
  durable_writes_open_->store(false);
  static_cast<void>(live_dags_->cancel_all());
  if (active_dags() == 0) co_return 0;
  agent_log::info(kServerLogTarget, "Cancelling workflow runs still in flight", {{"runs", active_dags()}});
  std::function<bool()> idle = [this] { return active_dags() == 0; };
  const bool stopped = co_await wait_until(std::move(idle), bound);
  if (stopped) co_return 0;
  const std::size_t left = active_dags();
  agent_log::warn(kServerLogTarget, "Workflow runs did not stop in time", {{"runs", left}});
  co_return left;
}

agent_async::Task<std::size_t> RuntimeServer::stop_tasks(std::chrono::milliseconds bound) const {
  router_.close_connections();
  std::function<bool()> gone = [this] { return router_.connection_count() == 0; };
  const bool closed =
      co_await wait_until(std::move(gone), std::chrono::duration_cast<std::chrono::milliseconds>(kConnectionsClosing));
  static_cast<void>(closed);
  const std::size_t left = co_await tasks_->stop(bound);
  if (left > 0) agent_log::warn(kServerLogTarget, "Server tasks did not stop in time", {{"tasks", left}});
  co_return left;
}

}  // namespace agent_runtime::server
