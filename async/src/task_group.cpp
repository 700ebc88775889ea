#include "agent_async/task_group.hpp"

#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "agent_async/io_executor.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_async/one_shot.hpp"
#include "agent_async/timer_duration.hpp"
#include "agent_log/dispatch.hpp"

namespace agent_async {

namespace asio = boost::asio;

// Named rather than anonymous: the group's state and the frame of `stop` hold these.
namespace task_group_detail {

constexpr std::string_view kTaskGroupLogTarget = "agent_async::task_group";

// A running task: its strand, where its signal is emitted, and the signal.
struct RunningTask {
  asio::any_io_executor strand;
  std::shared_ptr<asio::cancellation_signal> signal;
};

void emit_on_strand(const RunningTask& task) {
  asio::post(task.strand, [signal = task.signal] { signal->emit(asio::cancellation_type::terminal); });
}

bool is_operation_aborted(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    // Any other exception is reported as such by the caller.
  }
  return false;
}

}  // namespace task_group_detail

using task_group_detail::RunningTask;
using task_group_detail::emit_on_strand;
using task_group_detail::is_operation_aborted;
using task_group_detail::kTaskGroupLogTarget;

struct TaskGroup::State {
  std::mutex mutex;
  bool stopping = false;
  TaskId last_id = 0;
  std::unordered_map<TaskId, RunningTask> running;
  // Fired once the group is stopping and its last task has ended.
  OneShot<> drained;

  // Takes the ended task `id` out; fires `drained` when it was the last one of a stopping group.
  void ended(TaskId id) {
    bool last = false;
    {
      std::lock_guard lock(mutex);
      running.erase(id);
      last = stopping && running.empty();
    }
    if (last) drained.fire();
  }
};

namespace {

// A task's place in the group's table, given up when the task's completion handler goes away:
// after it ran, or unrun when the task's io_context is torn down with the task in it, so that the
// table never keeps the strand of a torn-down io_context. Move-only.
class TaskEntry {
 public:
  TaskEntry(std::shared_ptr<TaskGroup::State> group, TaskGroup::TaskId id) : group_(std::move(group)), id_(id) {}
  TaskEntry(TaskEntry&& other) noexcept : group_(std::move(other.group_)), id_(other.id_) {}
  TaskEntry& operator=(TaskEntry&&) = delete;
  TaskEntry(const TaskEntry&) = delete;
  TaskEntry& operator=(const TaskEntry&) = delete;
  ~TaskEntry() {
    if (group_) group_->ended(id_);
  }

  [[nodiscard]] const std::shared_ptr<TaskGroup::State>& group() const { return group_; }

 private:
  std::shared_ptr<TaskGroup::State> group_;
  TaskGroup::TaskId id_;
};

// The completion of a task of the group. It owns the task's signal, so the slot bound to it never
// outlives it.
struct TaskEnded {
  TaskEntry entry;
  std::string name;
  std::shared_ptr<asio::cancellation_signal> signal;

  void operator()(std::exception_ptr error) const {
    if (!error) return;
    bool stopping = false;
    {
      std::lock_guard lock(entry.group()->mutex);
      stopping = entry.group()->stopping;
    }
    if (stopping && is_operation_aborted(error)) {
      agent_log::debug(kTaskGroupLogTarget, "task stopped by shutdown", {{"task", name}});
    } else {
      LogCompletion{name}(error);
    }
  }
};

}  // namespace

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() = default;

std::optional<TaskGroup::TaskId> TaskGroup::spawn(const asio::any_io_executor& executor, std::string name,
                                                  Task<void> task) const {
  return spawn_on_strand(serial_executor(executor), std::move(name), std::move(task));
}

std::optional<TaskGroup::TaskId> TaskGroup::spawn_on_strand(asio::any_io_executor strand, std::string name,
                                                            Task<void> task) const {
  auto signal = std::make_shared<asio::cancellation_signal>();
  TaskId id = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return std::nullopt;
    id = ++state_->last_id;
    state_->running.emplace(id, RunningTask{strand, signal});
  }
  asio::cancellation_slot slot = signal->slot();
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(slot, TaskEnded{TaskEntry(state_, id), std::move(name), std::move(signal)}));
  return id;
}

void TaskGroup::cancel(TaskId id) const {
  std::optional<RunningTask> found;
  {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->running.find(id);
    if (it != state_->running.end()) found = it->second;
  }
  if (found) emit_on_strand(*found);
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running.size();
}

bool TaskGroup::is_stopping() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopping;
}

Task<std::size_t> TaskGroup::stop(std::chrono::milliseconds bound) const {
  const std::shared_ptr<State> state = state_;
  std::vector<RunningTask> tasks;
  bool empty = false;
  {
    std::lock_guard lock(state->mutex);
    state->stopping = true;
    tasks.reserve(state->running.size());
    for (const auto& [id, task] : state->running) tasks.push_back(task);
    empty = state->running.empty();
  }
  if (empty) state->drained.fire();
  for (const RunningTask& task : tasks) emit_on_strand(task);
  const auto ms = static_cast<std::uint64_t>(bound.count() < 0 ? 0 : bound.count());
  const auto drained = co_await state->drained.wait_until(deadline_after(ms));
  static_cast<void>(drained);
  std::lock_guard lock(state->mutex);
  co_return state->running.size();
}

}  // namespace agent_async
