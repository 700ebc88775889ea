/*
 * Checks TaskGroup's behaviour. spawn yields an id while the group accepts tasks, cancel ends one
 * task by its id, and stop cancels every running task, waits up to a bound and yields how many are
 * still running. The helper coroutines stand for tasks that end on cancellation (a long timer, a
 * queue wait) and one that ignores cancellation until a OneShot fires. Each ending is counted in a
 * shared atomic, so a test can see how many tasks really ended. run drives one awaitable to
 * completion on the io_context, on one or more threads, and hands back its value.
 */
#include "agent_async/task_group.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/bounded_queue.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_async/one_shot.hpp"

namespace agent_async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits on a timer of an hour, then on `never`; counts how it ended.
Task<void> sleep_long(std::shared_ptr<std::atomic<int>> ended) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  // The error is dropped, so the count rises whether the timer expired or was cancelled.
  auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  static_cast<void>(error);
  ended->fetch_add(1);
}

Task<void> wait_for_value(QueueReceiver<int> receiver, std::shared_ptr<std::atomic<int>> ended) {
  // The wait's result is discarded, and the count rises however the wait ended.
  co_await receiver.wait();
  ended->fetch_add(1);
}

// Ignores cancellation until `release` fires.
Task<void> ignore_cancellation(std::shared_ptr<OneShot<>> release) {
  // The task stays running until release fires, whatever cancellation it receives.
  const auto released = co_await release->wait();
  static_cast<void>(released);
}

// Runs `task` on `io` until it ends, on `threads` threads.
template <class T>
std::optional<T> run(asio::io_context& io, Task<T> task, int threads = 1) {
  std::optional<T> out;
  // The handler stops io on either a value or an exception, so run_for returns early. On an
  // exception out stays empty.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    if (!error) out.emplace(std::move(value));
    io.stop();
  });
  std::vector<std::jthread> runners;
  // Extra runners start from 1 because the calling thread runs io as well.
  for (int i = 1; i < threads; ++i) runners.emplace_back([&io] { io.run_for(10s); });
  io.run_for(10s);
  // Clearing the vector joins the runner threads, and restart lets the caller use io again after
  // stop.
  runners.clear();
  io.restart();
  return out;
}

TEST(TaskGroupTest, StopCancelsEveryRunningTaskAndRefusesNewOnes) {
  asio::io_context io;
  TaskGroup group;
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto queue = make_bounded_queue<int>(1);
  ASSERT_TRUE(queue.has_value());
  ASSERT_TRUE(group.spawn(io.get_executor(), "timer", sleep_long(ended)).has_value());
  ASSERT_TRUE(group.spawn(io.get_executor(), "queue", wait_for_value(std::move(queue->second), ended)).has_value());
  // Running briefly lets both tasks start their waits before the group is stopped.
  io.run_for(20ms);
  EXPECT_EQ(group.running(), 2U);

  const auto left = run(io, group.stop(10s));
  ASSERT_TRUE(left.has_value());
  // A result of 0 means every task ended within the bound, and both counted their ending.
  EXPECT_EQ(*left, 0U);
  EXPECT_EQ(ended->load(), 2);
  EXPECT_TRUE(group.is_stopping());
  // After stop the group refuses new tasks, so spawn yields no id.
  EXPECT_FALSE(group.spawn(io.get_executor(), "late", sleep_long(ended)).has_value());
  EXPECT_EQ(group.running(), 0U);
}

TEST(TaskGroupTest, StopReportsTasksThatOutlastTheBound) {
  asio::io_context io;
  TaskGroup group;
  auto release = std::make_shared<OneShot<>>();
  ASSERT_TRUE(group.spawn(io.get_executor(), "stubborn", ignore_cancellation(release)).has_value());
  // The task ignores cancellation, so the 50 ms bound passes and stop reports the task as still
  // running.
  const auto left = run(io, group.stop(50ms));
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, 1U);
  // Once released, the task ends and the group's running count drops to zero.
  release->fire();
  io.run_for(20ms);
  EXPECT_EQ(group.running(), 0U);
}

TEST(TaskGroupTest, CancelEndsOnlyThatTask) {
  asio::io_context io;
  TaskGroup group;
  auto ended = std::make_shared<std::atomic<int>>(0);
  const auto first = group.spawn(io.get_executor(), "first", sleep_long(ended));
  const auto second = group.spawn(io.get_executor(), "second", sleep_long(ended));
  ASSERT_TRUE(first && second);
  io.run_for(20ms);
  // Cancelling first ends only that task: one ending is counted, and the second task still runs.
  group.cancel(*first);
  io.run_for(50ms);
  EXPECT_EQ(ended->load(), 1);
  EXPECT_EQ(group.running(), 1U);
  group.cancel(*first);  // ended already: nothing happens
  const auto left = run(io, group.stop(10s));
  EXPECT_EQ(left, std::optional<std::size_t>(0));
}

TEST(TaskGroupTest, CancellingFromOtherThreadsWhileTasksRunOnSeveralThreadsIsSafe) {
  for (int round = 0; round < 50; ++round) {
    asio::io_context io;
    TaskGroup group;
    auto ended = std::make_shared<std::atomic<int>>(0);
    std::vector<TaskGroup::TaskId> ids;
    for (int i = 0; i < 8; ++i) {
      const auto id = group.spawn(io.get_executor(), "sleeper", sleep_long(ended));
      ASSERT_TRUE(id.has_value());
      ids.push_back(*id);
    }
    std::vector<std::jthread> runners;
    for (int i = 0; i < 4; ++i) runners.emplace_back([&io] { io.run_for(2s); });
    // Cancels come from the test thread while four threads run io, so cancel and the tasks'
    // endings race.
    for (auto id : ids) group.cancel(id);
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (group.running() != 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    io.stop();
    runners.clear();
    EXPECT_EQ(ended->load(), 8);
  }
}

}  // namespace
}  // namespace agent_async
