/*
 * Launches tasks on a shared group behind a gate, so that `stop_all` can wait for every launched
 * task to end. `spawn` enters the gate and gives the holder to a wrapper that keeps it until the
 * task finishes. Tasks marked `by_cancellation` have their ids remembered so that `stop_all` can
 * cancel them before closing the gate.
 */
#include "agent_runtime/server/launched_tasks.hpp"

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace agent_runtime::server {

namespace {

// `task`, holding the gate of its start-up until it ends.
agent_async::Task<void> holding(agent_async::Gate::Holder holder, agent_async::Task<void> task) {
  co_await std::move(task);
  // The holder is a parameter of the coroutine, so it stays held until the frame ends; the cast
  // only marks it as used.
  static_cast<void>(holder);
}

}  // namespace

LaunchedTasks::LaunchedTasks(const agent_async::TaskGroup& group, boost::asio::any_io_executor executor)
    : group_(group), executor_(std::move(executor)) {}

void LaunchedTasks::spawn(std::string name, agent_async::Task<void> task, Ending ending) {
  std::optional<agent_async::Gate::Holder> holder = gate_->enter();
  // Once the gate is closed, entry fails and the task is silently not started.
  if (!holder) return;
  const auto id = group_.spawn(executor_, std::move(name), holding(std::move(*holder), std::move(task)));
  if (id && ending == Ending::by_cancellation) cancellable_.push_back(*id);
}

std::size_t LaunchedTasks::running() const { return gate_->holders(); }

agent_async::Task<void> LaunchedTasks::stop_all() {
  // Only tasks marked `by_cancellation` are cancelled; the others run on, and `close` waits for
  // their holders.
  for (const auto id : cancellable_) group_.cancel(id);
  cancellable_.clear();
  co_await gate_->close();
}

}  // namespace agent_runtime::server
