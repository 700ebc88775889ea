#include "agent_runtime/process/process_manager.hpp"

#include <signal.h>

#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_async/rw_lock.hpp"
#include "agent_async/timer_duration.hpp"
#include "agent_log/dispatch.hpp"
#include "agent_runtime/process/process_errors.hpp"
#include "agent_sandbox/process/child_watch.hpp"
#include "process/process_launch.hpp"
#include "process/restart_backoff.hpp"

namespace agent_runtime::process {

namespace asio = boost::asio;
using agent_proto::FrameworkError;
using Clock = std::chrono::steady_clock;

namespace {

// Lifecycle events are few (a handful per launch, restart or stop of a child) and must never
// make a supervision pass wait, so the queue has no practical bound.
constexpr std::size_t kEventQueueCapacity = std::numeric_limits<std::size_t>::max();

constexpr std::string_view kProcessManagerLogTarget = "agent_runtime::process";

}  // namespace

// Named rather than anonymous: the coroutine frames of this file hold these types.
namespace manager_detail {

// One child in the table: running, or ended and not handled yet.
struct ManagedProcess {
  agent_sandbox::process::ChildWatch child;
  std::optional<std::uint32_t> pid;
  ProcessConfig config;
  // When the scheduled restart is due; none while no restart is scheduled.
  std::optional<Clock::time_point> next_restart_at;
  std::uint64_t current_backoff_ms = 0;
  // Restart attempts over the life of the entry; never reset.
  std::uint32_t restart_count = 0;
};

struct ProcessTable {
  agent_async::RwLock lock;
  // Guarded by `lock`.
  std::map<std::string, ManagedProcess> entries;
};

// The exit code as a log field: the number, or the text "none" for a child that a signal ended.
agent_log::Field exit_code_field(const std::optional<std::int32_t>& exit_code) {
  return exit_code ? agent_log::Field("exit_code", *exit_code) : agent_log::Field("exit_code", "none");
}

}  // namespace manager_detail

struct ProcessManager::State {
  LaunchSettings launch;
  std::shared_ptr<agent_async::BlockingPool> blocking;
  std::uint64_t child_process_shutdown_ms = 0;
  config::RestartBackoffJitter restart_backoff_jitter = config::RestartBackoffJitter::full;
  std::shared_ptr<manager_detail::ProcessTable> processes = std::make_shared<manager_detail::ProcessTable>();
  agent_async::QueueSender<ProcessEvent> event_tx;
  std::mutex event_rx_mutex;
  std::optional<agent_async::QueueReceiver<ProcessEvent>> event_rx;

  explicit State(agent_async::QueueSender<ProcessEvent> sender) : event_tx(std::move(sender)) {}

  // Sending never waits; with the receiver gone the event is dropped.
  void send(ProcessEvent event) const { static_cast<void>(event_tx.try_send(std::move(event))); }
};

namespace manager_detail {

using State = ProcessManager::State;

agent_async::Task<std::expected<void, FrameworkError>> spawn(std::shared_ptr<State> state, ProcessConfig config) {
  agent_log::info(kProcessManagerLogTarget, "Spawning extension process",
                  {{"extension", config.name}, {"command", config.command}});
  auto guard = co_await state->processes->lock.write();
  if (!guard) co_return std::unexpected(spawn_cancelled(config.name));
  auto& entries = state->processes->entries;
  // Replacing the entry would leave its child unsupervised and never stopped.
  if (entries.contains(config.name)) co_return std::unexpected(already_supervised(config.name));
  // A cancellation seen here would end the wait for the launch with an exception; it ends the
  // spawn as the cancelled wait for the table does, before anything is started.
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    co_return std::unexpected(spawn_cancelled(config.name));
  }
  auto launched = co_await start_process(state->blocking, state->launch, config);
  if (!launched) co_return std::unexpected(std::move(launched).error());
  const std::string name = config.name;
  const std::optional<std::uint32_t> pid = launched->pid;
  const std::uint64_t initial_backoff_ms = config.initial_backoff_ms;
  entries.emplace(name, ManagedProcess{std::move(launched->child), pid, std::move(config), std::nullopt,
                                       initial_backoff_ms, 0});
  // Sent before the lock is released, so that no pass can report this child before its start.
  state->send(ProcessEvent{ProcessEvent::Started{name, 0, pid}});
  co_return std::expected<void, FrameworkError>();
}

// What a pass does with one entry after looking at it.
enum class Verdict : std::uint8_t { keep, remove, restart };

// Looks at one entry during a pass: reports its end, if it ended, and decides what becomes of it.
Verdict examine(const State& state, const std::string& name, ManagedProcess& entry, Clock::time_point now) {
  const auto ended = entry.child.try_reap();
  if (!ended) {
    agent_log::error(kProcessManagerLogTarget, "Failed to check process status",
                     {{"extension", name}, {"error", std::system_category().message(ended.error())}});
    return Verdict::keep;
  }
  if (!ended->has_value()) {
    entry.current_backoff_ms = entry.config.initial_backoff_ms;
    return Verdict::keep;
  }
  const std::optional<std::int32_t> exit_code = agent_sandbox::process::exit_code_of(**ended);
  entry.pid.reset();
  state.send(ProcessEvent{ProcessEvent::Exited{name, entry.restart_count, exit_code}});
  agent_log::warn(kProcessManagerLogTarget, "Extension process exited",
                  {{"extension", name}, exit_code_field(exit_code), {"attempt", entry.restart_count}});
  if (!entry.config.restart_on_crash) return Verdict::remove;
  if (entry.restart_count >= entry.config.max_restarts) {
    state.send(ProcessEvent{ProcessEvent::GaveUp{name, entry.restart_count}});
    return Verdict::remove;
  }
  if (!entry.next_restart_at) {
    const std::uint64_t delay =
        restart_delay_ms(entry.current_backoff_ms, entry.config.max_backoff_ms, state.restart_backoff_jitter);
    entry.next_restart_at = agent_async::deadline_after(delay, now);
    state.send(ProcessEvent{ProcessEvent::Restarting{name, entry.restart_count + 1, delay}});
  }
  return now >= *entry.next_restart_at ? Verdict::restart : Verdict::keep;
}

// `entry` stays in the table, which the caller holds the write lock of, until this has ended.
agent_async::Task<void> restart(std::shared_ptr<State> state, std::string name, ManagedProcess& entry) {
  ++entry.restart_count;
  agent_log::info(kProcessManagerLogTarget, "Restarting extension process",
                  {{"extension", name}, {"attempt", entry.restart_count}, {"max", entry.config.max_restarts}});
  auto launched = co_await start_process(state->blocking, state->launch, entry.config);
  if (!launched) {
    // The entry keeps its ended child and its due time: the next pass reports it and retries.
    agent_log::error(kProcessManagerLogTarget, "Failed to restart extension",
                     {{"extension", name}, {"error", launched.error().message}});
    co_return;
  }
  entry.child = std::move(launched->child);
  entry.pid = launched->pid;
  entry.next_restart_at.reset();
  entry.current_backoff_ms = next_backoff_ms(entry.current_backoff_ms, entry.config.max_backoff_ms);
  state->send(ProcessEvent{ProcessEvent::Started{name, entry.restart_count, entry.pid}});
}

agent_async::Task<void> check_and_restart(std::shared_ptr<State> state) {
  auto guard = co_await state->processes->lock.write();
  if (!guard) co_return;
  const Clock::time_point now = Clock::now();
  auto& entries = state->processes->entries;
  std::vector<std::string> to_restart;
  std::vector<std::string> to_remove;
  for (auto& [name, entry] : entries) {
    const Verdict verdict = examine(*state, name, entry, now);
    if (verdict == Verdict::remove) to_remove.push_back(name);
    if (verdict == Verdict::restart) to_restart.push_back(name);
  }
  for (const std::string& name : to_restart) co_await restart(state, name, entries.at(name));
  for (const std::string& name : to_remove) entries.erase(name);
}

// Waits for the child's end for at most `grace_ms`; true when it ended in time.
agent_async::Task<bool> ended_within(agent_sandbox::process::ChildWatch& child, std::uint64_t grace_ms) {
  if (child.reaped()) co_return true;
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, agent_async::timer_ms(grace_ms));
  auto first = co_await (child.ended() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return first.index() == 0 && !std::get<0>(first);
}

agent_async::Task<void> stop(std::shared_ptr<State> state, std::string name) {
  auto guard = co_await state->processes->lock.write();
  if (!guard) co_return;
  auto node = state->processes->entries.extract(name);
  if (node.empty()) co_return;
  ManagedProcess& entry = node.mapped();
  agent_log::info(kProcessManagerLogTarget, "Stopping extension process", {{"extension", name}});
  entry.child.signal(SIGTERM);
  const bool ended = co_await ended_within(entry.child, state->child_process_shutdown_ms);
  if (ended) {
    static_cast<void>(entry.child.reap());
    agent_log::info(kProcessManagerLogTarget, "Extension process exited gracefully", {{"extension", name}});
  } else {
    agent_log::warn(kProcessManagerLogTarget, "Force killing extension process", {{"extension", name}});
    entry.child.signal(SIGKILL);
    const std::error_code killed = co_await entry.child.ended();
    static_cast<void>(killed);
    static_cast<void>(entry.child.reap());
  }
  state->send(ProcessEvent{ProcessEvent::Stopped{name}});
}

agent_async::Task<void> stop_all(std::shared_ptr<State> state) {
  std::vector<std::string> names;
  {
    auto guard = co_await state->processes->lock.read();
    if (!guard) co_return;
    for (const auto& [name, entry] : state->processes->entries) names.push_back(name);
  }
  for (std::string& name : names) co_await stop(state, std::move(name));
}

}  // namespace manager_detail

ProcessManager ProcessManager::new_full(std::string socket_path, std::uint64_t child_process_shutdown_ms,
                                        config::RestartBackoffJitter restart_backoff_jitter,
                                        std::uint64_t sdk_heartbeat_check_ms,
                                        std::shared_ptr<agent_async::BlockingPool> blocking) {
  auto queue = agent_async::make_bounded_queue<ProcessEvent>(kEventQueueCapacity);
  if (!queue) throw std::bad_alloc();
  auto state = std::make_shared<State>(std::move(queue->first));
  state->event_rx.emplace(std::move(queue->second));
  state->launch = LaunchSettings{std::move(socket_path), sdk_heartbeat_check_ms};
  state->blocking = std::move(blocking);
  state->child_process_shutdown_ms = child_process_shutdown_ms;
  state->restart_backoff_jitter = restart_backoff_jitter;
  return ProcessManager(std::move(state));
}

agent_async::Task<std::expected<void, FrameworkError>> ProcessManager::spawn(ProcessConfig config) const {
  return manager_detail::spawn(state_, std::move(config));
}

agent_async::Task<void> ProcessManager::check_and_restart() const { return manager_detail::check_and_restart(state_); }

agent_async::Task<void> ProcessManager::stop(std::string name) const {
  return manager_detail::stop(state_, std::move(name));
}

agent_async::Task<void> ProcessManager::stop_all() const { return manager_detail::stop_all(state_); }

agent_async::Task<std::optional<agent_async::QueueReceiver<ProcessEvent>>> ProcessManager::take_event_receiver()
    const {
  std::optional<agent_async::QueueReceiver<ProcessEvent>> taken;
  {
    std::lock_guard lock(state_->event_rx_mutex);
    taken.swap(state_->event_rx);
  }
  co_return taken;
}

}  // namespace agent_runtime::process
