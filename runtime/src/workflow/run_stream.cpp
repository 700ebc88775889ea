#include "agent_runtime/workflow/run_stream.hpp"

#include <map>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent_async/task_group.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/id/uuid_v4.hpp"
#include "agent_runtime/orchestrator/plan.hpp"
#include "agent_runtime/server/request_params.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/streams/caller_stream.hpp"
#include "agent_runtime/workflow/active_run.hpp"
#include "agent_runtime/workflow/durable_submission.hpp"
#include "agent_runtime/workflow/live_dag_table.hpp"
#include "agent_runtime/workflow/orchestrated_run.hpp"
#include "agent_runtime/workflow/run_request.hpp"

namespace agent_runtime::workflow {

namespace asio = boost::asio;

using agent_dag::execution::DagEvent;
using agent_proto::DagStatus;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::Message;

using StreamAnswer = std::expected<Json, FrameworkError>;

// The state a stream task owns. Named outside an anonymous namespace: a coroutine frame holds it.
namespace stream_task {

constexpr std::string_view kMethod = "workflow.run_stream";

// What a planned stream plans with: the chosen orchestrator and the request's input and options.
struct Planning {
  agent_proto::OrchestratorDeclaration orchestrator;
  Json input;
  DagRunOptions options;
};

// The run to stream: prepared by the request, or to be planned by the stream task first.
using StreamedRun = std::variant<PreparedExecution, Planning>;

struct StreamTask {
  std::shared_ptr<const server::RuntimeServer> server;
  std::string caller;
  std::string stream_id;
  std::string run_id;
  std::string org_id;
  StreamedRun run;
};

// Node name to the registered name of its worker, for the nodes whose instance id differs from it
// (a worker used twice in a team).
using WorkerNames = std::map<std::string, std::string, std::less<>>;

WorkerNames worker_names(const agent_dag::graph::DagGraph& graph) {
  WorkerNames names;
  for (const auto& node : graph.nodes()) {
    if (node.info.worker_name != node.info.name) names.emplace(node.info.name, node.info.worker_name);
  }
  return names;
}

// The hook's own coroutine owns a copy of the hook, so a hook whose coroutine refers to its
// captures outlives no capture.
agent_async::Task<void> notify_crash(WorkerCrashHook hook, std::string worker, std::string org_id) {
  co_await hook(std::move(worker), std::move(org_id));
}

// Runs `execute` and lets go of the executor (and with it the sending side of the run's event
// queue) as soon as it has returned, so the queue ends before the outcome is collected.
agent_async::Task<ExecutorOutcome> execute_owned(agent_dag::execution::DagExecutor executor,
                                                 std::shared_ptr<const agent_dag::execution::WorkerInvoker> invoker) {
  auto outcome = co_await executor.execute(std::move(invoker));
  { const agent_dag::execution::DagExecutor finished = std::move(executor); }
  co_return outcome;
}

// Plans the run of `planning` after the stream has opened, reporting the planning as chunks 0
// and 1: the prepared execution, or none when the stream has ended (the caller has gone, or the
// planning failed and the stream was closed with its error).
agent_async::Task<std::optional<PreparedExecution>> plan_streamed_run(const StreamTask& task, Planning planning,
                                                                       std::uint64_t& seq) {
  const server::RuntimeServer& server = *task.server;
  const std::string name = planning.orchestrator.name;
  DagEvent planning_event(DagEvent::OrchestratorPlanning{name});
  const bool announced = co_await emit_event_chunk(server, task.caller, task.stream_id, seq, std::move(planning_event));
  if (!announced) co_return std::nullopt;
  auto plan = co_await dispatch_orchestrator(task.server, std::move(planning.orchestrator), std::move(planning.input),
                                             planning.options.parent_span);
  if (!plan) {
    co_await close_stream_with_error(server, task.caller, task.stream_id, std::move(plan).error());
    co_return std::nullopt;
  }
  DagEvent complete_event(DagEvent::OrchestratorPlanComplete{name, orchestrator::dag_summary(*plan)});
  const bool reported = co_await emit_event_chunk(server, task.caller, task.stream_id, seq, std::move(complete_event));
  if (!reported) co_return std::nullopt;
  auto prepared = prep_planned_submission(task.server, task.run_id, name, *plan, planning.options);
  if (!prepared) {
    co_await close_stream_with_error(server, task.caller, task.stream_id, std::move(prepared).error());
    co_return std::nullopt;
  }
  co_return std::move(*prepared);
}

agent_async::Task<void> run_stream_task(StreamTask task) {
  const server::RuntimeServer& server = *task.server;
  agent_proto::StreamOpenMsg open{task.stream_id, agent_proto::StreamPurpose::dag_events, Json{{"dag_id", task.run_id}}};
  const bool opened = streams::send_to_caller(server.router(), task.caller, Message(std::move(open)));
  if (!opened) co_return;
  std::uint64_t seq = 0;

  if (auto* planning = std::get_if<Planning>(&task.run)) {
    // The run is not live while it is planned: a plan that fails never enters it.
    auto planned = co_await plan_streamed_run(task, std::move(*planning), seq);
    if (!planned) co_return;
    task.run = std::move(*planned);
  }
  PreparedExecution& prepared = std::get<PreparedExecution>(task.run);

  auto registered = register_live_dag(server.live_dags(), task.run_id, task.org_id);
  if (!registered) {
    co_await close_stream_with_error(server, task.caller, task.stream_id, std::move(registered).error());
    co_return;
  }
  // Declared in this order so that, on every path and also when the frame is destroyed, the
  // executor task is aborted first, then the count lowered, then the run removed from the table.
  std::optional<LiveDagGuard> guard(std::move(*registered));
  std::optional<agent_async::QueueReceiver<DagEvent>> events(std::move(prepared.events));
  const WorkerNames workers = worker_names(prepared.executor.dag());
  // Streamed runs have no submission row, so they keep no journal.
  auto executor = std::move(prepared.executor).with_journal(nullptr).with_cancel_token(guard->cancel());
  std::optional<ActiveRun> active(std::in_place, server.active_dag_count());
  const asio::any_io_executor io = co_await asio::this_coro::executor;
  ExecutorTask executor_task =
      ExecutorTask::spawn(server.tasks(), io, execute_owned(std::move(executor), std::move(prepared.invoker)),
                          guard->cancel());

  while (true) {
    auto event = events->try_recv();
    if (!event) {
      if (event.error() == agent_async::QueueRecvError::closed) break;
      co_await events->wait();
      continue;
    }
    if (const auto* failed = std::get_if<DagEvent::NodeFailed>(&*event)) {
      if (const WorkerCrashHook& hook = server.worker_crash_hook()) {
        const auto named = workers.find(failed->node);
        std::string worker = named == workers.end() ? failed->node : named->second;
        static_cast<void>(
            server.tasks().spawn(io, "worker crash notification", notify_crash(hook, std::move(worker), task.org_id)));
      }
    }
    const bool delivered = co_await emit_event_chunk(server, task.caller, task.stream_id, seq, std::move(*event));
    if (!delivered) {
      // The caller has gone: no close, the run is abandoned.
      executor_task.abort();
      active.reset();
      guard.reset();
      events.reset();
      co_return;
    }
  }

  auto outcome = co_await executor_task.join();
  active.reset();
  const bool closed =
      streams::send_to_caller(server.router(), task.caller, Message(stream_close_for(task.stream_id, std::move(outcome))));
  static_cast<void>(closed);
  guard.reset();
  events.reset();
}

}  // namespace stream_task

agent_async::Task<bool> emit_event_chunk(const server::RuntimeServer& server, const std::string& caller,
                                         const std::string& stream_id, std::uint64_t& seq, DagEvent event) {
  agent_proto::StreamChunkMsg chunk{stream_id, seq++, agent_proto::encoding::to_json(event), true};
  co_return streams::send_to_caller(server.router(), caller, Message(std::move(chunk)));
}

agent_async::Task<void> close_stream_with_error(const server::RuntimeServer& server, const std::string& caller,
                                                const std::string& stream_id, FrameworkError error) {
  agent_proto::StreamCloseMsg close{stream_id, agent_proto::StreamStatus::error, std::nullopt, std::move(error)};
  const bool sent = streams::send_to_caller(server.router(), caller, Message(std::move(close)));
  static_cast<void>(sent);
  co_return;
}

agent_proto::StreamCloseMsg stream_close_for(std::string stream_id, std::optional<ExecutorOutcome> outcome) {
  agent_proto::StreamCloseMsg close;
  close.stream_id = std::move(stream_id);
  if (!outcome) {
    close.status = agent_proto::StreamStatus::cancelled;
    close.error = FrameworkError(FrameworkErrorCode::InternalError, "workflow.run_stream executor task aborted");
    return close;
  }
  if (!*outcome) {
    close.status = agent_proto::StreamStatus::error;
    close.error = std::move(*outcome).error();
    return close;
  }
  close.status = (*outcome)->status == DagStatus::cancelled ? agent_proto::StreamStatus::cancelled
                                                             : agent_proto::StreamStatus::completed;
  close.final_data = agent_proto::encoding::to_json(**outcome);
  return close;
}

agent_async::Task<StreamAnswer> handle_workflow_run_stream(std::shared_ptr<const server::RuntimeServer> server,
                                                          std::string caller, const Json& params, std::string org_id,
                                                          agent_log::SpanContext parent) {
  using stream_task::kMethod;
  auto source = parse_submission_source(params, kMethod);
  if (!source) co_return std::unexpected(std::move(source).error());
  auto selection = parse_orchestrator_selection(params, kMethod);
  if (!selection) co_return std::unexpected(std::move(selection).error());
  std::optional<std::string_view> named;
  if (*selection) named = **selection;
  auto planner = server->registry().resolve_orchestrator(named);
  if (!planner) co_return std::unexpected(std::move(planner).error());

  const server::RequestParams reader(params);
  Json input = reader.value_or_empty_object("input");
  std::string stream_id;
  if (auto given = reader.text("stream_id")) {
    stream_id = std::string(*given);
  } else {
    auto hex = agent_proto::id::new_uuid_v4_hex();
    if (!hex) co_return std::unexpected(std::move(hex).error());
    stream_id = "workflow-" + *hex;
  }
  auto options = parse_dag_run_options(params);
  if (!options) co_return std::unexpected(std::move(options).error());
  options->parent_span = std::move(parent);
  std::optional<std::string_view> requested = reader.text("dag_id");
  if (requested && requested->empty()) requested.reset();
  auto run_id = resolve_run_dag_id(*server->live_dags(), requested);
  if (!run_id) co_return std::unexpected(std::move(run_id).error());

  std::optional<stream_task::StreamedRun> run;
  if (const auto* chosen = planner->orchestrator()) {
    // Planned by the stream task, after the stream has opened.
    run.emplace(stream_task::Planning{*chosen, std::move(input), std::move(*options)});
  } else {
    auto prepared = prepare_submission_source(server, *run_id, *source, std::move(input), *options);
    if (!prepared) co_return std::unexpected(std::move(prepared).error());
    run.emplace(std::move(*prepared));
  }

  Json answer = Json::object();
  answer["dag_id"] = *run_id;
  answer["stream_id"] = stream_id;
  const asio::any_io_executor io = co_await asio::this_coro::executor;
  const agent_async::TaskGroup& tasks = server->tasks();
  static_cast<void>(tasks.spawn(io, "workflow stream",
                                stream_task::run_stream_task(stream_task::StreamTask{
                                    std::move(server), std::move(caller), std::move(stream_id), std::move(*run_id),
                                    std::move(org_id), std::move(*run)})));
  co_return answer;
}

}  // namespace agent_runtime::workflow
