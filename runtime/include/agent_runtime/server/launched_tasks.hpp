#pragma once

// The tasks that start-up spawns, kept until start-up has succeeded so that a failure after the
// bind can take them all down again: each runs as a task of the server's task group (on a strand
// of its own) and holds a gate of this object while it runs; the supervision-like tasks that end
// only by cancellation are cancelled through the group, which emits the signal on the task's own
// strand; the accept loop is told to stop through its own stop channel by the caller. Once
// start-up succeeds the tasks run on their own, until the group is stopped; dropping this object
// stops none of them.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "agent_async/gate.hpp"
#include "agent_async/task.hpp"
#include "agent_async/task_group.hpp"

namespace agent_runtime::server {

class LaunchedTasks {
 public:
  // How a task ends when start-up is unwound.
  enum class Ending {
    by_cancellation,  // it is cancelled
    on_its_own,       // the caller stops it (the accept loop, through its stop channel)
  };

  // Tasks spawned into `group` (which must outlive this object) on strands of `executor`.
  LaunchedTasks(const agent_async::TaskGroup& group, boost::asio::any_io_executor executor);
  LaunchedTasks(const LaunchedTasks&) = delete;
  LaunchedTasks& operator=(const LaunchedTasks&) = delete;

  // Spawns `task` into the group, not awaited; an exception that ends it is logged under `name`.
  // A group that is stopping refuses it (it is dropped unstarted).
  void spawn(std::string name, agent_async::Task<void> task, Ending ending);

  // The number of spawned tasks still running. Thread-safe.
  [[nodiscard]] std::size_t running() const;

  // Cancels every task spawned `by_cancellation` and waits until every spawned task has ended,
  // those that end `on_its_own` included (their caller must have told them to stop). At most
  // once; run it on the executor.
  [[nodiscard]] agent_async::Task<void> stop_all();

 private:
  const agent_async::TaskGroup& group_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<agent_async::Gate> gate_ = std::make_shared<agent_async::Gate>();
  std::vector<agent_async::TaskGroup::TaskId> cancellable_;
};

}  // namespace agent_runtime::server
