#include "agent_runtime/server/auto_resume_sweep.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_async/broadcast.hpp"
#include "agent_async/semaphore.hpp"
#include "agent_async/timer_duration.hpp"
#include "agent_log/dispatch.hpp"
#include "agent_proto/text/case.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/workflow/resume.hpp"
#include "server/log_target.hpp"

namespace agent_runtime::server {

namespace asio = boost::asio;
using agent_proto::FrameworkError;
using agent_storage::dag_runs::DagRunStatus;
using Clock = std::chrono::steady_clock;
using Events = agent_async::BroadcastReceiver<observability::TimestampedEvent>;

// Named rather than anonymous: the sweep's coroutine frame holds these types.
namespace sweep_detail {

// A run not resumed yet because a worker or team it names is not registered, with the error of
// its last try.
struct WaitingRun {
  std::string run_id;
  FrameworkError error;
};

// How a wait for registrations ended.
enum class Woken { registered, window_over, cancelled };

}  // namespace sweep_detail

namespace {

using sweep_detail::WaitingRun;
using sweep_detail::Woken;

// What one try to resume a run came to.
struct Tried {
  // The sweep was cancelled: nothing was started.
  bool cancelled = false;
  // The error of a run that waits for registrations; none when the run was started, its row was
  // terminal, or it failed for another reason (logged).
  std::optional<FrameworkError> waits;
};

// Whether the awaiting coroutine has been cancelled.
agent_async::Task<bool> cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

bool is_registration(const agent_proto::EventMsg& event) {
  return event.category == agent_proto::EventCategory::extension && event.event_type == "registered";
}

// One resumed run, holding its permit until the run has ended.
agent_async::Task<void> run_resumed(std::shared_ptr<const RuntimeServer> server, workflow::PreparedResume resume,
                                    agent_async::Semaphore::Permit permit) {
  const std::string run_id = resume.guard.run_id();
  auto resumed = co_await workflow::run_prepared_resume(std::move(server), std::move(resume));
  if (!resumed) {
    agent_log::warn(kServerLogTarget, "auto-resume sweep run failed",
                    {{"run_id", run_id}, {"error", resumed.error().text()}});
  }
  static_cast<void>(permit);
}

// Waits for a permit, prepares the resume of `run_id` and, when it is ready, starts the run.
agent_async::Task<Tried> try_resume(std::shared_ptr<const RuntimeServer> server, agent_async::Semaphore& permits,
                                    std::string run_id) {
  // A free permit is handed over without a wait, so the cancellation is looked at first.
  const bool stopped = co_await cancelled();
  if (stopped) co_return Tried{true, std::nullopt};
  auto permit = co_await permits.acquire();
  if (!permit) co_return Tried{true, std::nullopt};
  agent_proto::Json params = agent_proto::Json::object();
  params["run_id"] = run_id;
  auto prepared = co_await workflow::prepare_resume(server, std::move(params), std::nullopt);
  // A preparation cut short by the cancellation reports nothing of the run.
  const bool stopped_meanwhile = co_await cancelled();
  if (stopped_meanwhile) co_return Tried{true, std::nullopt};
  if (!prepared) {
    if (waits_for_registration(prepared.error())) co_return Tried{false, std::move(prepared).error()};
    agent_log::warn(kServerLogTarget, "auto-resume sweep run failed",
                    {{"run_id", run_id}, {"error", prepared.error().text()}});
    co_return Tried{};
  }
  auto* resume = std::get_if<workflow::PreparedResume>(&*prepared);
  if (resume == nullptr) co_return Tried{};
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const agent_async::TaskGroup& tasks = server->tasks();
  static_cast<void>(
      tasks.spawn(executor, "auto-resume run", run_resumed(std::move(server), std::move(*resume), std::move(*permit))));
  co_return Tried{};
}

// Tries the runs of `run_ids` in order: the runs that wait for registrations, or none when the
// sweep was cancelled. With `first`, each run that starts to wait is logged.
agent_async::Task<std::optional<std::vector<WaitingRun>>> try_all(std::shared_ptr<const RuntimeServer> server,
                                                                  agent_async::Semaphore& permits,
                                                                  std::vector<std::string> run_ids, bool first) {
  std::vector<WaitingRun> waiting;
  for (auto& run_id : run_ids) {
    Tried tried = co_await try_resume(server, permits, run_id);
    if (tried.cancelled) co_return std::nullopt;
    if (!tried.waits) continue;
    if (first) {
      agent_log::info(kServerLogTarget, "auto-resume sweep run waits for its workers to register",
                      {{"run_id", run_id}, {"error", tried.waits->text()}});
    }
    waiting.push_back(WaitingRun{std::move(run_id), std::move(*tried.waits)});
  }
  co_return waiting;
}

// Waits until an extension has registered since the last look at `events` (a lag counts, as the
// events it skipped may have held one), until `deadline`, or until the sweep is cancelled. A bus
// that has gone ends the window as well: nothing can register any more.
agent_async::Task<Woken> wait_for_registration(Events& events, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  for (;;) {
    const bool stopped = co_await cancelled();
    if (stopped) co_return Woken::cancelled;
    if (Clock::now() >= deadline) co_return Woken::window_over;
    bool registered = false;
    bool closed = false;
    for (;;) {
      auto event = events.try_recv();
      if (event) {
        registered = registered || is_registration(event->event);
        continue;
      }
      if (event.error().code == agent_async::BroadcastRecvErrorCode::lagged) {
        registered = true;
        continue;
      }
      closed = event.error().code == agent_async::BroadcastRecvErrorCode::closed;
      break;
    }
    if (registered) co_return Woken::registered;
    if (closed) co_return Woken::window_over;
    // Either side may end the wait; the loop looks at what ended it.
    std::variant<std::monostate, std::tuple<boost::system::error_code>> ended =
        co_await (events.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    static_cast<void>(ended);
  }
}

}  // namespace

bool auto_resume_wanted(const config::RuntimeConfig& config) {
  return config.durability.enabled && agent_proto::text::lower_ascii(config.durability.auto_resume_on_start) == "true";
}

bool waits_for_registration(const FrameworkError& error) {
  return error.code == agent_proto::FrameworkErrorCode::WorkerNotFound ||
         error.code == agent_proto::FrameworkErrorCode::RegistryNotFound;
}

agent_async::Task<void> run_auto_resume_sweep(std::shared_ptr<const RuntimeServer> server) {
  // Shutdown may cancel with any type; each of them ends the sweep.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  std::shared_ptr<agent_storage::Storage> store = server->dag_durability_storage();
  if (!store) co_return;
  const Clock::time_point deadline = agent_async::deadline_after(server->config().durability.auto_resume_wait_ms);
  Events events = server->telemetry().subscribe();
  agent_async::Semaphore permits(std::max<std::size_t>(server->config().dag.max_parallel_nodes, 1));
  std::vector<DagRunStatus> unfinished{DagRunStatus::Accepted, DagRunStatus::Running};
  auto runs = co_await store->list_dag_runs(std::nullopt, std::move(unfinished), kAutoResumeListLimit);
  if (!runs) {
    agent_log::warn(kServerLogTarget, "auto-resume sweep list_dag_runs failed", {{"error", runs.error().text()}});
    co_return;
  }
  if (!runs->empty()) {
    agent_log::info(kServerLogTarget, "auto-resume sweep dispatching durable runs from journal",
                    {{"count", runs->size()}});
  }
  std::vector<std::string> run_ids;
  run_ids.reserve(runs->size());
  for (auto& run : *runs) run_ids.push_back(std::move(run.run_id));

  auto waiting = co_await try_all(server, permits, std::move(run_ids), true);
  while (waiting && !waiting->empty()) {
    const Woken woken = co_await wait_for_registration(events, deadline);
    if (woken == Woken::cancelled) co_return;
    if (woken == Woken::window_over) {
      for (const auto& run : *waiting) {
        agent_log::warn(kServerLogTarget, "auto-resume sweep gave up waiting for the run's workers",
                        {{"run_id", run.run_id}, {"error", run.error.text()}});
      }
      co_return;
    }
    std::vector<std::string> again;
    again.reserve(waiting->size());
    for (auto& run : *waiting) again.push_back(std::move(run.run_id));
    waiting = co_await try_all(server, permits, std::move(again), false);
  }
}

agent_async::Task<void> start_auto_resume_sweep(std::shared_ptr<const RuntimeServer> server) {
  if (!auto_resume_wanted(server->config())) co_return;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const agent_async::TaskGroup& tasks = server->tasks();
  static_cast<void>(tasks.spawn(executor, "auto-resume sweep", run_auto_resume_sweep(std::move(server))));
}

}  // namespace agent_runtime::server
