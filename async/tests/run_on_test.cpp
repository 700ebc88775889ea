/*
 * Tests run_on, which awaits a task on a given executor, here a fresh strand, and returns the
 * exception_ptr that ended the task, or a null one. The tests check three things. The fault is
 * passed back rather than thrown. Cancelling the awaiting coroutine through a TaskGroup reaches
 * the inner task, and run_on returns only after that task ends. Cancellation racing task
 * completion across several threads leaves nothing running.
 */
#include "agent_async/run_on.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/task_group.hpp"

namespace agent_async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Task<void> fails() {
  throw std::runtime_error("the task failed");
  // The throw precedes the co_return, so this task always fails; the co_return only makes it a
  // coroutine.
  co_return;
}

Task<void> succeeds(std::shared_ptr<std::atomic<int>> ran) {
  ran->fetch_add(1);
  co_return;
}

// Waits an hour unless cancelled; notes that it ended.
Task<void> waits_long(std::shared_ptr<std::atomic<bool>> ended) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  // as_tuple hands the timer's error back as a value, so a cancelled wait does not throw. ended is
  // set whether the hour passed or the wait was cancelled.
  auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  static_cast<void>(error);
  ended->store(true);
}

// Awaits `inner` on a strand of its own; notes what it saw once run_on returned.
Task<void> await_inner(Task<void> inner, std::shared_ptr<std::atomic<bool>> inner_ended,
                       std::shared_ptr<std::atomic<int>> outcome) {
  const auto executor = co_await asio::this_coro::executor;
  const std::exception_ptr fault = co_await run_on(asio::make_strand(executor), std::move(inner));
  // Outcome codes: 2 when run_on returned a fault, 1 when it returned none and the inner task had
  // already ended, 3 when none but the task had not ended. It stays 0 until this line runs.
  outcome->store(fault ? 2 : (inner_ended->load() ? 1 : 3));
}

TEST(RunOnTest, ReturnsTheExceptionThatEndedTheTaskOrNone) {
  asio::io_context io;
  std::optional<std::exception_ptr> failed;
  std::optional<std::exception_ptr> passed;
  auto ran = std::make_shared<std::atomic<int>>(0);
  // The first exception_ptr concerns the spawned run_on coroutine itself and is ignored; the
  // second is the value run_on returned, the inner task's fault.
  asio::co_spawn(io, run_on(asio::make_strand(io), fails()),
                 [&failed](std::exception_ptr, std::exception_ptr fault) { failed = fault; });
  asio::co_spawn(io, run_on(asio::make_strand(io), succeeds(ran)),
                 [&passed](std::exception_ptr, std::exception_ptr fault) { passed = fault; });
  io.run_for(1s);
  ASSERT_TRUE(failed.has_value());
  ASSERT_TRUE(*failed);
  EXPECT_THROW(std::rethrow_exception(*failed), std::runtime_error);
  ASSERT_TRUE(passed.has_value());
  EXPECT_FALSE(*passed);
  EXPECT_EQ(ran->load(), 1);
}

// A cancellation of the awaiting coroutine reaches the task, and run_on returns only once the
// task has ended.
TEST(RunOnTest, ACancellationReachesTheTaskWhichEndsBeforeTheWaitDoes) {
  asio::io_context io;
  TaskGroup group;
  auto inner_ended = std::make_shared<std::atomic<bool>>(false);
  auto outcome = std::make_shared<std::atomic<int>>(0);
  const auto id = group.spawn(io.get_executor(), "awaiting", await_inner(waits_long(inner_ended), inner_ended, outcome));
  ASSERT_TRUE(id.has_value());
  // After 20ms the inner timer has most of an hour left, so the awaiting coroutine has not
  // returned from run_on.
  io.run_for(20ms);
  EXPECT_EQ(outcome->load(), 0);
  // Cancelling the group's task must reach the inner timer through run_on. An outcome of 1 then
  // proves that the timer wait ended before run_on returned, and that the cancellation did not
  // come back as a fault.
  group.cancel(*id);
  io.run_for(200ms);
  EXPECT_TRUE(inner_ended->load());
  EXPECT_EQ(outcome->load(), 1);
  EXPECT_EQ(group.running(), 0U);
}

// The awaiting coroutine cancelled on one thread while the task ends on another, many times over
// on an io_context of several threads: nothing is left waiting and nothing touched after it went.
TEST(RunOnTest, CancellingWhileTheTaskEndsOnAnotherThreadIsSafe) {
  constexpr int kRounds = 500;
  asio::io_context io;
  TaskGroup group;
  auto done = std::make_shared<std::atomic<int>>(0);
  std::vector<std::jthread> threads;
  // The guard keeps the four run threads alive while this thread spawns and cancels tasks; without
  // it, run could return before the first spawn.
  auto work = asio::make_work_guard(io);
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (int round = 0; round < kRounds; ++round) {
    auto ran = std::make_shared<std::atomic<int>>(0);
    const auto awaiting = [](std::shared_ptr<std::atomic<int>> counted,
                             std::shared_ptr<std::atomic<int>> finished) -> Task<void> {
      const auto executor = co_await asio::this_coro::executor;
      const std::exception_ptr fault = co_await run_on(asio::make_strand(executor), succeeds(counted));
      static_cast<void>(fault);
      finished->fetch_add(1);
    };
    const auto id = group.spawn(io.get_executor(), "awaiting", awaiting(ran, done));
    ASSERT_TRUE(id.has_value());
    // Cancelling right after spawn lets the cancellation arrive before, during or after succeeds
    // runs on its strand, varying the race each round.
    group.cancel(*id);
  }
  // Polls for the group to drain for up to 30s, so a stuck task fails the checks below instead of
  // hanging the test.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (group.running() != 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  work.reset();
  io.stop();
  threads.clear();
  EXPECT_EQ(group.running(), 0U);
  // Every awaiting coroutine must have reached the line after run_on, so cancellation never ended
  // one before run_on returned.
  EXPECT_EQ(done->load(), kRounds);
}

}  // namespace
}  // namespace agent_async
