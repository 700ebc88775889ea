#pragma once

// The executor task of a streamed run: the run's `execute` started as a task of its own, so that
// the stream task can forward the run's events while the run goes on, and then collect how it
// ended. The handle is the stream task's only hold on the run: `abort` stops the run at its
// current wait through the run's cancellation handle (which also abandons the worker calls in
// flight) and lets go of its outcome; a handle that goes away before the outcome was collected
// aborts the run the same way, so a stream task that ends early, or is destroyed at shutdown,
// never leaves its run working for nobody.

#include <expected>
#include <memory>
#include <optional>

#include "agent_async/notify.hpp"
#include "agent_async/one_shot.hpp"
#include "agent_async/task_group.hpp"
#include "agent_async/task.hpp"
#include "agent_dag/execution/dag_result.hpp"
#include "agent_proto/error/framework_error.hpp"

namespace agent_runtime::workflow {

// What `execute` gave: the run's result, or its error (a graph that fails validation,
// "max_parallel must be >= 1").
using ExecutorOutcome = std::expected<agent_dag::execution::DagResult, agent_proto::FrameworkError>;

class ExecutorTask {
 public:
  // Starts `run` (the coroutine of one `execute`, owning its executor) as a task of `group`, on a
  // strand of the io_context beneath `executor`, not awaited, so that the group's stop ends it and
  // waits for it. `cancel` is the run's cancellation handle, the one its executor listens to; it
  // may be null for a run that has none (then `abort` only lets go of the outcome). A group that
  // is stopping refuses the task: the run is dropped unstarted and `join` gives none. Never
  // waits, never fails.
  [[nodiscard]] static ExecutorTask spawn(const agent_async::TaskGroup& group,
                                          const boost::asio::any_io_executor& executor,
                                          agent_async::Task<ExecutorOutcome> run,
                                          std::shared_ptr<agent_async::Notify> cancel);

  ExecutorTask(ExecutorTask&&) noexcept = default;
  ExecutorTask& operator=(ExecutorTask&&) noexcept = delete;
  ExecutorTask(const ExecutorTask&) = delete;
  ExecutorTask& operator=(const ExecutorTask&) = delete;
  // Aborts the run unless its outcome was collected.
  ~ExecutorTask();

  // Waits for the task's end: the outcome of `execute`, or none when the task ended without one
  // (an exception left it). At most once; afterwards the handle no longer aborts anything. Await
  // it from a coroutine on an io_context; cancellation of the awaiting coroutine is ignored.
  [[nodiscard]] agent_async::Task<std::optional<ExecutorOutcome>> join();

  // Signals the run's cancellation handle, so that the run stops at its current wait and
  // abandons its worker calls, and lets go of the outcome without waiting for it. Nothing once
  // the outcome was collected or the run was aborted already. Never waits; any thread.
  void abort() noexcept;

 private:
  using Slot = agent_async::OneShot<std::optional<ExecutorOutcome>>;

  ExecutorTask(std::shared_ptr<Slot> ended, std::shared_ptr<agent_async::Notify> cancel)
      : ended_(std::move(ended)), cancel_(std::move(cancel)) {}

  // Completed by the task's end; null once collected or let go.
  std::shared_ptr<Slot> ended_;
  std::shared_ptr<agent_async::Notify> cancel_;
};

}  // namespace agent_runtime::workflow
