#pragma once

// The tasks that start-up spawns, kept until start-up has succeeded so that a failure after the
// bind can take them all down again: each task holds a gate while it runs, the supervision-like
// tasks that end only by cancellation get a cancellation signal, and the accept loop is told to
// stop through its own stop channel by the caller. Once start-up succeeds the tasks run on
// their own; dropping this object stops none of them.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "agent_async/gate.hpp"
#include "agent_async/task.hpp"

namespace agent_runtime::server {

class LaunchedTasks {
 public:
  // How a task ends when start-up is unwound.
  enum class Ending {
    by_cancellation,  // its cancellation slot is signalled
    on_its_own,       // the caller stops it (the accept loop, through its stop channel)
  };

  explicit LaunchedTasks(boost::asio::any_io_executor executor);
  LaunchedTasks(const LaunchedTasks&) = delete;
  LaunchedTasks& operator=(const LaunchedTasks&) = delete;

  // Spawns `task` on the executor, not awaited; an exception that ends it is logged under
  // `name`.
  void spawn(std::string name, agent_async::Task<void> task, Ending ending);

  // The number of spawned tasks still running. Thread-safe.
  [[nodiscard]] std::size_t running() const;

  // Signals every task spawned `by_cancellation` to stop and waits until every spawned task has
  // ended, those that end `on_its_own` included (their caller must have told them to stop).
  // At most once; run it on the executor.
  [[nodiscard]] agent_async::Task<void> stop_all();

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<agent_async::Gate> gate_ = std::make_shared<agent_async::Gate>();
  std::vector<std::weak_ptr<boost::asio::cancellation_signal>> signals_;
};

}  // namespace agent_runtime::server
