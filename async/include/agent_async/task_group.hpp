#pragma once

// The tasks a long-lived service runs on its own behalf (a server's connections, the requests
// they read, its background loops), kept so that the service can end them all when it stops.
// Each task runs on a strand of its own (or, on an io_context that one thread runs, on the
// io_context itself: see io_executor.hpp) with a cancellation signal of its own, so that it can
// be cancelled from any thread: the signal is always emitted on the task's strand. Stopping the group
// refuses new tasks, cancels every running one (a terminal cancellation) and waits, for a bounded
// time, until they have ended.
//
// A task that ends with an exception is logged at error level under its name; one that ends with
// "operation aborted" after the group began to stop was stopped by it, and is logged at debug
// level. The group makes no task stop by force: a task that ignores cancellation runs on, and
// `stop` reports it as still running.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent_async/task.hpp"

namespace agent_async {

class TaskGroup {
 public:
  struct State;
  using TaskId = std::uint64_t;

  // An empty group that accepts tasks.
  TaskGroup();
  // Stops nothing: tasks still running go on, each keeping what it needs.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on the serial executor of `executor` (a new strand of the io_context beneath
  // it, or that io_context itself when one thread runs it: io_executor.hpp), not awaited, and
  // returns its id; none once `stop` has begun, and then the task is dropped
  // unstarted. `name` names the task in log lines. Thread-safe; never waits.
  std::optional<TaskId> spawn(const boost::asio::any_io_executor& executor, std::string name, Task<void> task) const;

  // The same on `strand` itself, which must be a strand or the executor of an io_context that one
  // thread runs: for a task that shares its strand with another (a connection's writer with the
  // task that reads the same stream).
  std::optional<TaskId> spawn_on_strand(boost::asio::any_io_executor strand, std::string name, Task<void> task) const;

  // Cancels task `id` (a terminal cancellation, emitted on the task's strand) when it still runs;
  // nothing otherwise. Thread-safe; never waits.
  void cancel(TaskId id) const;

  // The number of tasks running now. Thread-safe.
  [[nodiscard]] std::size_t running() const;

  // Whether `stop` has begun. Thread-safe.
  [[nodiscard]] bool is_stopping() const;

  // Refuses new tasks, cancels every running task and waits until none is left or `bound` has
  // passed; returns the number of tasks still running then (0 when all ended). A later call
  // cancels again and waits again. Call it from a coroutine on an io_context other than a strand
  // of one of the group's tasks; the group must outlive the wait.
  [[nodiscard]] Task<std::size_t> stop(std::chrono::milliseconds bound) const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace agent_async
