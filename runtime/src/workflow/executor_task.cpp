#include "agent_runtime/workflow/executor_task.hpp"

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_async/one_shot_impl.hpp"

namespace agent_runtime::workflow {

namespace asio = boost::asio;

namespace {

// The completion of the executor task: hands its outcome, or none for an exception, to the
// handle; the slot is shared, so a handle that has gone leaves the outcome to nobody.
struct ExecutorDone {
  std::shared_ptr<agent_async::OneShot<std::optional<ExecutorOutcome>>> ended;

  void operator()(std::exception_ptr failure, ExecutorOutcome outcome) const {
    if (failure) {
      ended->fire(std::nullopt);
    } else {
      ended->fire(std::optional<ExecutorOutcome>(std::move(outcome)));
    }
  }
};

// Runs `run` to its end and hands its outcome to `ended`, as a task of a group. `run` goes on the
// task's own strand, so a cancellation of the task reaches it at once, on that strand.
agent_async::Task<void> run_and_report(agent_async::Task<ExecutorOutcome> run,
                                       std::shared_ptr<agent_async::OneShot<std::optional<ExecutorOutcome>>> ended) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto [failure, outcome] = co_await asio::co_spawn(executor, std::move(run), asio::as_tuple(asio::use_awaitable));
  ExecutorDone{std::move(ended)}(failure, std::move(outcome));
}

}  // namespace

ExecutorTask ExecutorTask::spawn(const agent_async::TaskGroup& group, const asio::any_io_executor& executor,
                                 agent_async::Task<ExecutorOutcome> run, std::shared_ptr<agent_async::Notify> cancel) {
  auto ended = std::make_shared<Slot>();
  if (!group.spawn(executor, "workflow executor", run_and_report(std::move(run), ended))) ended->fire(std::nullopt);
  return ExecutorTask(std::move(ended), std::move(cancel));
}

ExecutorTask::~ExecutorTask() { abort(); }

agent_async::Task<std::optional<ExecutorOutcome>> ExecutorTask::join() {
  // The slot is kept by this frame while it waits; the handle no longer aborts.
  const std::shared_ptr<Slot> ended = std::exchange(ended_, nullptr);
  if (!ended) co_return std::nullopt;
  auto outcome = co_await ended->wait();
  if (!outcome) co_return std::nullopt;
  co_return std::move(*outcome);
}

void ExecutorTask::abort() noexcept {
  if (!ended_) return;
  ended_.reset();
  if (cancel_) cancel_->notify_waiters();
}

}  // namespace agent_runtime::workflow
