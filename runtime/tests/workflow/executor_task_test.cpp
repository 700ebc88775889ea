// The executor task of a streamed run: its outcome, an end without one, the run's cancellation
// handle signalled by an abort and by a handle that goes away uncollected; and the close a stream
// sends for each way its executor task ends.

#include "agent_runtime/workflow/executor_task.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/workflow/run_stream.hpp"

namespace agent_runtime::workflow {
namespace {

namespace asio = boost::asio;

using agent_dag::execution::DagResult;
using agent_proto::DagStatus;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;

// A coroutine that finishes at once with the given outcome, so each test decides what the executor
// task's body yields without running a real DAG.
agent_async::Task<ExecutorOutcome> ends_with(ExecutorOutcome outcome) { co_return outcome; }

// The co_return below the throw makes this a coroutine, so the exception is raised inside the
// task's body rather than by an ordinary call that builds the task.
agent_async::Task<ExecutorOutcome> throws() {
  throw std::runtime_error("the run broke");
  co_return ExecutorOutcome{};
}

// Runs `body` on an io_context of its own to its end.
template <class T>
T run(asio::io_context& io, agent_async::Task<T> body) {
  // use_future hands the coroutine's result to a std::future, and get() below rethrows anything
  // the body threw.
  auto future = asio::co_spawn(io, std::move(body), asio::use_future);
  // run() returns only once the io_context has no work left, so the body and anything it spawned
  // on io have finished before get() is called.
  io.run();
  // An io_context that ran out of work stays stopped; without restart() the next run() on the same
  // io in a test would return at once and future.get() would block forever.
  io.restart();
  return future.get();
}

// Only the status is set; the rest of the DagResult keeps its defaults, which is all
// stream_close_for and the join checks look at.
DagResult result_with(DagStatus status) {
  DagResult result;
  result.status = status;
  return result;
}

// Spawns `body` as an ExecutorTask and awaits its join, so the caller sees exactly what join()
// yields: an outcome, or none.
agent_async::Task<std::optional<ExecutorOutcome>> spawn_and_join(std::shared_ptr<agent_async::TaskGroup> group,
                                                                 agent_async::Task<ExecutorOutcome> body,
                                                                 std::shared_ptr<agent_async::Notify> cancel) {
  // The awaiting coroutine's own executor is used, so the spawned task is driven by the same
  // io.run() that drives this one.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto task = ExecutorTask::spawn(*group, executor, std::move(body), std::move(cancel));
  co_return co_await task.join();
}

TEST(ExecutorTaskTest, JoinGivesTheOutcomeOrNoneForATaskThatThrew) {
  asio::io_context io;
  auto group = std::make_shared<agent_async::TaskGroup>();
  auto cancel = std::make_shared<agent_async::Notify>();
  // The result is nested: the outer optional is the join's, and the inner value is the expected
  // that holds a DagResult or an error.
  const auto completed = run(io, spawn_and_join(group, ends_with(result_with(DagStatus::completed)), cancel));
  ASSERT_TRUE(completed.has_value());
  ASSERT_TRUE(completed->has_value());
  EXPECT_EQ((*completed)->status, DagStatus::completed);

  const FrameworkError refusal(FrameworkErrorCode::ProtoMalformedMessage, "max_parallel must be >= 1");
  // An executor that returns an error still counts as an outcome; the error comes back through
  // join unchanged.
  const auto refused = run(io, spawn_and_join(group, ends_with(std::unexpected(refusal)), cancel));
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error(), refusal);

  // A body that throws yields no outcome instead of propagating the exception through join().
  const auto broken = run(io, spawn_and_join(group, throws(), cancel));
  EXPECT_FALSE(broken.has_value());
  // A collected task never touches the run's cancellation handle.
  EXPECT_FALSE(cancel->has_notified());
}

TEST(ExecutorTaskTest, AnUncollectedTaskCancelsItsRun) {
  struct Case {
    std::string_view name;
    bool abort_first;
  };
  for (const Case c : {Case{"Abort", true}, Case{"HandleGoesAway", false}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    agent_async::TaskGroup group;
    auto cancel = std::make_shared<agent_async::Notify>();
    std::optional<ExecutorTask> task;
    // io has not been run at this point, so abort or destruction happens before io drives the
    // spawned task.
    task.emplace(ExecutorTask::spawn(group, io.get_executor(), ends_with(result_with(DagStatus::completed)), cancel));
    if (c.abort_first) {
      // abort() signals the run's cancellation handle at once, without io having to run.
      task->abort();
      EXPECT_TRUE(cancel->has_notified());
      // The outcome was let go: a later join has nothing.
      EXPECT_FALSE(run(io, task->join()).has_value());
    } else {
      // Destroying the uncollected task is enough to signal the cancellation handle.
      task.reset();
      EXPECT_TRUE(cancel->has_notified());
    }
    // Lets any work the spawn queued on io complete before io and group are destroyed at the end
    // of the iteration.
    io.run();
  }
}

TEST(ExecutorTaskTest, TheCloseSaysHowTheExecutorTaskEnded) {
  const FrameworkError refusal(FrameworkErrorCode::ProtoMalformedMessage, "max_parallel must be >= 1");
  struct Case {
    std::string_view name;
    std::optional<ExecutorOutcome> outcome;
    std::string_view status;
    std::optional<FrameworkError> error;
    bool final_data;
  };
  // A failed DAG still closes as "completed" with its result as final data; only an executor error
  // closes as "error", and a missing outcome closes as "cancelled" carrying an InternalError.
  const std::vector<Case> cases = {
      {"Completed", ExecutorOutcome(result_with(DagStatus::completed)), "completed", std::nullopt, true},
      {"FailedStillCompletes", ExecutorOutcome(result_with(DagStatus::failed)), "completed", std::nullopt, true},
      {"Cancelled", ExecutorOutcome(result_with(DagStatus::cancelled)), "cancelled", std::nullopt, true},
      {"ExecutorError", ExecutorOutcome(std::unexpected(refusal)), "error", refusal, false},
      {"NoOutcome", std::nullopt, "cancelled",
       FrameworkError(FrameworkErrorCode::InternalError, "workflow.run_stream executor task aborted"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const agent_proto::StreamCloseMsg close = stream_close_for("s", c.outcome);
    // The status is read from the encoded JSON, the form a client receives.
    const agent_proto::Json written = agent_proto::encoding::to_json(close);
    EXPECT_EQ(written.value("stream_id", ""), "s");
    EXPECT_EQ(written.value("status", ""), c.status);
    EXPECT_EQ(close.error, c.error);
    if (close.error) {
      EXPECT_FALSE(close.error->retryable);
    }
    EXPECT_EQ(close.final_data.has_value(), c.final_data);
    if (c.final_data) {
      // **c.outcome unwraps the optional and then the expected, so final data must be the JSON of
      // the DagResult itself.
      EXPECT_EQ(*close.final_data, agent_proto::encoding::to_json(**c.outcome));
    }
  }
}

}  // namespace
}  // namespace agent_runtime::workflow
