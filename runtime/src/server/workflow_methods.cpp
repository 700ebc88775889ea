#include "server/workflow_methods.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/codec/large_frame.hpp"
#include "agent_runtime/server/caller_tenant.hpp"
#include "agent_runtime/server/request_params.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/workflow/durable_submission.hpp"
#include "agent_runtime/workflow/live_dag_table.hpp"
#include "agent_runtime/workflow/orchestrated_run.hpp"
#include "agent_runtime/workflow/preparation.hpp"
#include "agent_runtime/workflow/run_execution.hpp"
#include "agent_runtime/workflow/run_request.hpp"
#include "agent_runtime/workflow/worker_dispatch.hpp"
#include "server/request_span.hpp"

namespace agent_runtime::server::methods {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

namespace {

constexpr std::string_view kRunMethod = "workflow.run";

// A parameter's value, or an empty object when it is absent.
// Runs `prepared` as the run `run_id` of the caller's organisation, with a journal when its row
// was written (`persisted`): its node rows belong to that row. The task returned is the run's own.
agent_async::Task<MethodResult> run_journalled(std::shared_ptr<const RuntimeServer> server, std::string org_id,
                                               std::string run_id, bool persisted,
                                               workflow::PreparedExecution prepared) {
  if (persisted) workflow::attach_run_journal(*server, run_id, prepared);
  return workflow::run_prepared_execution(std::move(server), std::move(run_id), std::move(org_id),
                                          std::move(prepared));
}

// The run planned by `orchestrator` under the run id fixed before planning. The plan is made and
// prepared first; only then is the durable row written, holding the plan beside the request, so
// that a planning that fails leaves no row and a resume runs what was planned.
agent_async::Task<MethodResult> run_planned(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                            const auth::Principal& caller,
                                            agent_proto::OrchestratorDeclaration orchestrator, std::string run_id,
                                            Json input, workflow::DagRunOptions options) {
  auto plan = co_await workflow::dispatch_orchestrator(server, orchestrator, std::move(input), options.parent_span);
  if (!plan) co_return std::unexpected(std::move(plan).error());
  auto prepared = workflow::prep_planned_submission(server, run_id, orchestrator.name, *plan, options);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  auto persisted = co_await workflow::persist_submission_if_durable(
      server, run_id, workflow::submission_tenant(*server, caller),
      workflow::planned_submission_record(params, orchestrator.name, *plan));
  if (!persisted) co_return std::unexpected(std::move(persisted).error());
  co_return co_await run_journalled(std::move(server), caller.org_id, std::move(run_id), *persisted,
                                    std::move(*prepared));
}

// An answer known before anything is awaited.
agent_async::Task<MethodResult> answered(MethodResult result) { co_return result; }

// `prepare_and_run` for a preparation that copies large declarations and derives a graph from
// them (`workflow::preparation_is_costly`): the preparation runs on the CPU pool.
agent_async::Task<MethodResult> prepare_on_pool_and_run(std::shared_ptr<const RuntimeServer> server,
                                                        std::string run_id, workflow::SubmissionSource source,
                                                        Json input, workflow::DagRunOptions options, bool persisted,
                                                        std::string org_id) {
  std::optional<std::expected<workflow::PreparedExecution, FrameworkError>> prepared;
  std::function<void()> prepare = [&] {
    prepared.emplace(workflow::prepare_submission_source(server, run_id, source, std::move(input), options));
  };
  co_await server->cpu()->run(std::move(prepare));
  if (!*prepared) co_return std::unexpected(std::move(*prepared).error());
  co_return co_await run_journalled(std::move(server), std::move(org_id), std::move(run_id), persisted,
                                    std::move(**prepared));
}

// The steps of a run that follow its row: preparing, attaching the journal when the row was
// written, and running.
agent_async::Task<MethodResult> prepare_and_run(std::shared_ptr<const RuntimeServer> server, std::string run_id,
                                                const workflow::SubmissionSource& source, Json input,
                                                const workflow::DagRunOptions& options, bool persisted,
                                                std::string org_id) {
  if (workflow::preparation_is_costly(*server, source, options)) {
    return prepare_on_pool_and_run(std::move(server), std::move(run_id), source, std::move(input), options, persisted,
                                   std::move(org_id));
  }
  auto prepared = workflow::prepare_submission_source(server, run_id, source, std::move(input), options);
  if (!prepared) return answered(std::unexpected(std::move(prepared).error()));
  return run_journalled(std::move(server), std::move(org_id), std::move(run_id), persisted, std::move(*prepared));
}

// A durable run: its row is written first, then the run goes on as any other.
agent_async::Task<MethodResult> persist_and_run(std::shared_ptr<const RuntimeServer> server, std::string run_id,
                                                std::string tenant, Json submission, workflow::SubmissionSource source,
                                                Json input, workflow::DagRunOptions options, std::string org_id) {
  auto persisted = co_await workflow::persist_submission_if_durable(server, run_id, std::move(tenant), std::move(submission));
  if (!persisted) co_return std::unexpected(std::move(persisted).error());
  co_return co_await prepare_and_run(std::move(server), std::move(run_id), source, std::move(input), options,
                                     *persisted, std::move(org_id));
}

// What a "workflow.run" request asks for, once read: what runs, under which id, how, planned by
// which orchestrator (none: the graph runs as given), and on which input.
struct Route {
  workflow::SubmissionSource source;
  std::string run_id;
  workflow::DagRunOptions options;
  std::optional<agent_proto::OrchestratorDeclaration> orchestrator;
  Json input;
};

// Runs `route` as its request asks: planned first, durable (with the row `submission`, or the
// request's own record when none is given), or as it is.
agent_async::Task<MethodResult> run_route(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                          const auth::Principal& caller, Route route, std::optional<Json> submission) {
  if (route.orchestrator) {
    return run_planned(std::move(server), params, caller, std::move(*route.orchestrator), std::move(route.run_id),
                       std::move(route.input), std::move(route.options));
  }
  if (workflow::durable_run_store(*server)) {
    if (!submission) submission = workflow::submission_record(params);
    return persist_and_run(server, std::move(route.run_id), workflow::submission_tenant(*server, caller),
                           std::move(*submission), std::move(route.source), std::move(route.input),
                           std::move(route.options), caller.org_id);
  }
  return prepare_and_run(std::move(server), std::move(route.run_id), route.source, std::move(route.input),
                         route.options, false, caller.org_id);
}

// `run_route` for a request whose input is large: the input, and a durable run's submission
// record, are copied out of the request on the CPU pool.
agent_async::Task<MethodResult> copy_and_run(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                             const auth::Principal& caller, Route route) {
  std::optional<Json> submission;
  const bool durable = !route.orchestrator && workflow::durable_run_store(*server) != nullptr;
  std::function<void()> copy = [&params, &route, &submission, durable] {
    route.input = RequestParams(params).value_or_empty_object("input");
    if (durable) submission = workflow::submission_record(params);
  };
  co_await server->cpu()->run(std::move(copy));
  co_return co_await run_route(std::move(server), params, caller, std::move(route), std::move(submission));
}

}  // namespace

agent_async::Task<MethodResult> workflow_run(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                             const auth::Principal& caller, const std::string& handle) {
  // No coroutine of its own: what the request reads is read at once, and the task returned is
  // the run's (after its row, for a durable run), so a waiting run keeps nothing of this step.
  static_cast<void>(handle);
  auto source = workflow::parse_submission_source(params, kRunMethod);
  if (!source) return answered(std::unexpected(std::move(source).error()));
  auto selection = workflow::parse_orchestrator_selection(params, kRunMethod);
  if (!selection) return answered(std::unexpected(std::move(selection).error()));
  std::optional<std::string_view> named;
  if (*selection) named = **selection;
  auto planner = server->registry().resolve_orchestrator(named);
  if (!planner) return answered(std::unexpected(std::move(planner).error()));

  auto options = workflow::parse_dag_run_options(params);
  if (!options) return answered(std::unexpected(std::move(options).error()));
  options->parent_span = request_span(params);
  const RequestParams reader(params);
  std::optional<std::string_view> requested = reader.text("dag_id");
  if (requested && requested->empty()) requested.reset();
  auto run_id = workflow::resolve_run_dag_id(*server->live_dags(), requested);
  if (!run_id) return answered(std::unexpected(std::move(run_id).error()));

  Route route{std::move(*source), std::move(*run_id), std::move(*options), std::nullopt, Json()};
  if (const auto* chosen = planner->orchestrator()) route.orchestrator = *chosen;
  const Json* input = reader.value("input");
  if (input != nullptr && agent_proto::codec::is_large_value(*input)) {
    return copy_and_run(std::move(server), params, caller, std::move(route));
  }
  route.input = input == nullptr ? Json::object() : *input;
  return run_route(std::move(server), params, caller, std::move(route), std::nullopt);
}

agent_async::Task<MethodResult> workflow_cancel(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                                const auth::Principal& caller, const std::string& handle) {
  static_cast<void>(handle);
  const auto run_id = RequestParams(params).text("dag_id");
  if (!run_id) {
    co_return std::unexpected(
        FrameworkError(FrameworkErrorCode::ProtoMalformedMessage, "workflow.cancel requires a 'dag_id' string"));
  }
  // The entry is copied out of the table; the handle is signalled with no lock held.
  auto live = server->live_dags()->find(*run_id);
  if (!live || !visible_to_caller(server->config().multi_tenant, caller, live->org_id)) {
    co_return std::unexpected(workflow::dag_not_in_flight(*run_id));
  }
  live->cancel->notify_waiters();
  Json answer = Json::object();
  answer["cancelled"] = true;
  answer["dag_id"] = std::string(*run_id);
  co_return answer;
}

agent_async::Task<MethodResult> worker_dispatch(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                                const auth::Principal& caller, const std::string& handle) {
  static_cast<void>(caller);
  static_cast<void>(handle);
  const RequestParams reader(params);
  const auto worker = reader.text("worker_name");
  if (!worker) {
    co_return std::unexpected(FrameworkError(FrameworkErrorCode::WorkerNotFound, "Missing 'worker_name' parameter"));
  }
  std::optional<std::string> run_id;
  if (auto given = reader.text("dag_id")) run_id = std::string(*given);
  co_return co_await workflow::dispatch_worker_checked_scoped(std::move(server), std::string(*worker),
                                                              reader.value_or_empty_object("input"),
                                                              std::move(run_id));
}

}  // namespace agent_runtime::server::methods
