// The tasks of a start-up: taken down together when start-up fails, those that end only by
// cancellation as well as those that their caller stops.

#include "agent_runtime/server/launched_tasks.hpp"

#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/bounded_queue.hpp"
#include "agent_runtime/process/supervision_task.hpp"
#include "support/run_task.hpp"

namespace agent_runtime::server {
namespace {

namespace asio = boost::asio;

// Waits an hour unless cancelled; `ended` is set when it returns.
agent_async::Task<void> wait_long(std::shared_ptr<bool> ended) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, std::chrono::hours(1));
  auto waited = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  static_cast<void>(waited);
  *ended = true;
}

// Ends when a message arrives on `stop`.
agent_async::Task<void> wait_for_stop(agent_async::QueueReceiver<int> stop, std::shared_ptr<bool> ended) {
  while (!stop.try_recv()) co_await stop.wait();
  *ended = true;
}

agent_async::Task<void> launch_and_stop() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  agent_async::TaskGroup group;
  LaunchedTasks tasks(group, executor);
  auto channel = agent_async::make_bounded_queue<int>(1);
  auto cancelled = std::make_shared<bool>(false);
  auto stopped = std::make_shared<bool>(false);
  tasks.spawn("long wait", wait_long(cancelled), LaunchedTasks::Ending::by_cancellation);
  tasks.spawn("stop wait", wait_for_stop(std::move(channel->second), stopped), LaunchedTasks::Ending::on_its_own);
  process::ProcessManager manager =
      process::ProcessManager::new_full("/nonexistent.sock", 10, config::RestartBackoffJitter::none, 1000,
                                        std::make_shared<agent_async::BlockingPool>(1));
  tasks.spawn("supervision", process::run_supervision(manager, 60000), LaunchedTasks::Ending::by_cancellation);
  EXPECT_EQ(tasks.running(), 3u);
  const bool sent = co_await channel->first.send(1);
  EXPECT_TRUE(sent);
  co_await tasks.stop_all();
  EXPECT_EQ(tasks.running(), 0u);
  EXPECT_TRUE(*cancelled);
  EXPECT_TRUE(*stopped);
}

TEST(LaunchedTasks, StopAllEndsEveryTask) { EXPECT_TRUE(test_support::run_void_task(launch_and_stop())); }

}  // namespace
}  // namespace agent_runtime::server
