#include "agent_runtime/workflow/resume.hpp"

#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_async/blocking_pool.hpp"
#include "agent_log/dispatch.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_proto/types/usage_stats.hpp"
#include "agent_runtime/durability/resume_seed.hpp"
#include "agent_runtime/orchestrator/plan_error.hpp"
#include "agent_runtime/server/caller_tenant.hpp"
#include "agent_runtime/server/request_params.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/workflow/durable_submission.hpp"
#include "agent_runtime/workflow/live_dag_table.hpp"
#include "agent_runtime/workflow/orchestrated_run.hpp"
#include "agent_runtime/workflow/run_execution.hpp"
#include "agent_runtime/workflow/run_request.hpp"
#include "workflow/log_target.hpp"

namespace agent_runtime::workflow {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_storage::dag_runs::DagRunStatus;

using ResumeAnswer = std::expected<Json, FrameworkError>;

namespace {

FrameworkError about_run(FrameworkErrorCode code, std::string message, std::string_view run_id) {
  Json details = Json::object();
  details["run_id"] = std::string(run_id);
  return FrameworkError(code, std::move(message)).with_details(std::move(details));
}

// The names of the nodes of `prepared`.
std::vector<std::string> node_names(const PreparedExecution& prepared) {
  std::vector<std::string> names;
  for (const auto& node : prepared.executor.dag().nodes()) names.push_back(node.info.name);
  return names;
}

// Those of `nodes` (nodes of `prepared`) whose worker declares "external_side_effect", in order.
// Each declaration is read in place, not copied.
std::vector<std::string> side_effecting(const server::RuntimeServer& server, const PreparedExecution& prepared,
                                        const std::vector<std::string>& nodes) {
  std::vector<std::string> found;
  for (const auto& name : nodes) {
    const auto* node = prepared.executor.dag().get_node(name);
    if (node == nullptr) continue;
    bool repeats = false;
    static_cast<void>(server.registry().read_worker(
        node->worker_name, [&repeats](const agent_proto::WorkerDeclaration* worker, const agent_proto::Permissions&,
                                      const agent_proto::schema::DeclaredSchemas*) {
          repeats = worker != nullptr && worker->idempotency == agent_proto::IdempotencyPosture::external_side_effect;
        }));
    if (repeats) found.push_back(name);
  }
  return found;
}

}  // namespace

// Reading a stored submission. Named outside an anonymous namespace: a coroutine frame holds
// what it reads.
namespace stored_submission {

// What a stored submission asks to run, read but not yet prepared: its plan, when it was
// planned, or its own source and input; and the stored request's options.
struct StoredRun {
  std::optional<StoredPlan> plan;
  std::optional<SubmissionSource> source;
  Json input;
  DagRunOptions options;
};

// Reads the stored submission `submission`, whose request parameters are `stored`. A request that
// names an orchestrator but holds no plan is refused: it was never planned (its caller was
// answered with an error).
std::expected<StoredRun, FrameworkError> read_stored_run(const Json& submission, const Json& stored) {
  StoredRun run;
  auto plan = stored_plan(submission);
  if (!plan) return std::unexpected(std::move(plan).error());
  run.plan = std::move(*plan);
  if (!run.plan) {
    auto named = parse_orchestrator_selection(stored, kResumeMethod);
    if (!named) return std::unexpected(std::move(named).error());
    if (*named) return std::unexpected(orchestrator::plan_error(**named, kNeverPlannedReason));
    auto source = parse_submission_source(stored, kResumeMethod);
    if (!source) return std::unexpected(std::move(source).error());
    run.source = std::move(*source);
    run.input = server::RequestParams(stored).value_or_empty_object("input");
  }
  auto options = parse_dag_run_options(stored);
  if (!options) return std::unexpected(std::move(options).error());
  run.options = std::move(*options);
  return run;
}

// The stored submission `blob` of run `run_id` read as JSON and then as a run (step 7 of
// `handle_workflow_resume`).
std::expected<StoredRun, FrameworkError> read_submission_blob(const std::string& blob, std::string_view run_id) {
  auto submission = agent_proto::json::parse(blob);
  if (!submission) {
    return std::unexpected(about_run(FrameworkErrorCode::InternalError,
                                     "submission blob is not valid JSON: " + submission.error().text(), run_id));
  }
  Json stored = Json::object();
  if (submission->is_object()) {
    if (const auto it = submission->find("params"); it != submission->end()) stored = *it;
  }
  return read_stored_run(*submission, stored);
}

// The execution of `run` under `run_id`: a stored plan as a fresh one is prepared, against the
// stored options; otherwise the stored source.
std::expected<PreparedExecution, FrameworkError> prepare_stored_run(std::shared_ptr<const server::RuntimeServer> server,
                                                                    const std::string& run_id, StoredRun run) {
  if (run.plan) return prep_planned_submission(std::move(server), run_id, run.plan->orchestrator, run.plan->submit_dag, run.options);
  return prepare_submission_source(std::move(server), run_id, *run.source, std::move(run.input), run.options);
}

}  // namespace stored_submission

Json terminal_run_answer(DagRunStatus status, std::string_view run_id) {
  Json answer = Json::object();
  answer["status"] = std::string(status.text());
  answer["node_results"] = Json::object();
  answer["node_errors"] = Json::object();
  answer["skipped_nodes"] = Json::array();
  answer["cancelled_nodes"] = Json::array();
  answer["total_cost"] = agent_proto::encoding::to_json(agent_proto::UsageStats{});
  answer["was_resumed"] = true;
  answer["node_attempt_counts"] = Json::object();
  answer["terminal"] = true;
  answer["run_id"] = std::string(run_id);
  return answer;
}

FrameworkError side_effect_at_resume(std::string_view run_id, const std::vector<std::string>& nodes) {
  std::string listed;
  for (const auto& node : nodes) {
    if (!listed.empty()) listed += ", ";
    listed += node;
  }
  Json details = Json::object();
  details["run_id"] = std::string(run_id);
  details["nodes"] = nodes;
  return FrameworkError(FrameworkErrorCode::WorkerExternalSideEffectAtResume,
                        "run '" + std::string(run_id) + "' was interrupted while workers with external side effects " +
                            "were running nodes " + listed + "; resuming would run them again")
      .with_details(std::move(details));
}

agent_async::Task<std::expected<ResumePreparation, FrameworkError>> prepare_resume(
    std::shared_ptr<const server::RuntimeServer> server, Json params, std::optional<auth::Principal> caller) {
  const auto given = server::RequestParams(params).text("run_id");
  if (!given) {
    co_return std::unexpected(
        FrameworkError(FrameworkErrorCode::ProtoMalformedMessage, "workflow.resume requires a 'run_id' string"));
  }
  std::string run_id(*given);
  const config::RuntimeConfig& config = server->config();
  if (!config.durability.enabled) {
    co_return std::unexpected(about_run(FrameworkErrorCode::DurabilityNotEnabled,
                                        "workflow.resume requires [durability] enabled = true", run_id));
  }
  std::shared_ptr<agent_storage::Storage> store = server->dag_durability_storage();
  if (!store) {
    co_return std::unexpected(
        about_run(FrameworkErrorCode::DurabilityNotEnabled, "no storage handle installed for durable runs", run_id));
  }

  auto loaded = co_await store->get_dag_run(run_id);
  if (!loaded) {
    co_return std::unexpected(about_run(FrameworkErrorCode::InternalError,
                                        "could not load dag_runs row: " + loaded.error().text(), run_id));
  }
  // Another organisation's run reads as absent, to every caller but a "super_admin".
  if (!*loaded || (caller && !server::visible_to_caller(config.multi_tenant, *caller, (*loaded)->tenant_id))) {
    co_return std::unexpected(
        about_run(FrameworkErrorCode::DagRunNotFound, "no run with that id (or wrong tenant)", run_id));
  }
  const agent_storage::dag_runs::DagRunRecord row = std::move(**loaded);
  if (row.status.is_terminal()) co_return ResumePreparation(terminal_run_answer(row.status, run_id));

  // Entered before anything else is read or written, so that two resumes of one run never both
  // go on, and a run executing here is never started a second time.
  auto guard = register_live_dag(server->live_dags(), run_id, row.tenant_id);
  if (!guard) co_return std::unexpected(std::move(guard).error());

  // The submission and the journal grow with the run: they are read on the CPU pool, the
  // database on the blocking pool, and only the preparation, which reaches the server's
  // registry and caches, runs here.
  std::optional<std::expected<stored_submission::StoredRun, FrameworkError>> read;
  std::function<void()> read_blob = [&] {
    read.emplace(stored_submission::read_submission_blob(row.submission_blob, run_id));
  };
  co_await server->cpu()->run(std::move(read_blob));
  if (!*read) co_return std::unexpected(std::move(*read).error());

  auto events = co_await store->list_dag_node_events(run_id);
  if (!events) {
    co_return std::unexpected(about_run(FrameworkErrorCode::InternalError,
                                        "could not load dag_node_events: " + events.error().text(), run_id));
  }

  auto prepared = stored_submission::prepare_stored_run(server, run_id, std::move(**read));
  if (!prepared) co_return std::unexpected(std::move(prepared).error());

  // The journal names a node by its node name: every node of the graph is asked about, and the
  // worker of each unsettled one is looked up through its node, so the check is exact for teams
  // (where a node is a worker's instance) too.
  const std::vector<std::string> names = node_names(*prepared);
  durability::ResumeSeed seed;
  std::function<void()> build_seed = [&] { seed = durability::build_resume_seed(*events, names); };
  co_await server->cpu()->run(std::move(build_seed));
  const std::vector<std::string> repeated = side_effecting(*server, *prepared, seed.in_flight);
  if (!repeated.empty()) co_return std::unexpected(side_effect_at_resume(run_id, repeated));

  prepared->executor = std::move(prepared->executor)
                           .with_seeded_results(std::move(seed.node_results))
                           .with_seeded_attempt_counts(std::move(seed.attempt_counts));
  attach_run_journal(*server, run_id, *prepared);
  co_return ResumePreparation(PreparedResume{std::move(*guard), std::move(*prepared)});
}

agent_async::Task<ResumeAnswer> handle_workflow_resume(std::shared_ptr<const server::RuntimeServer> server, Json params,
                                                       std::optional<auth::Principal> caller,
                                                       agent_log::SpanContext parent) {
  auto preparation = co_await prepare_resume(server, std::move(params), std::move(caller));
  if (!preparation) co_return std::unexpected(std::move(preparation).error());
  if (auto* terminal = std::get_if<Json>(&*preparation)) co_return std::move(*terminal);
  auto& resume = std::get<PreparedResume>(*preparation);
  resume.prepared.executor.parent_span = std::move(parent);
  co_return co_await run_prepared_resume(std::move(server), std::move(resume));
}

agent_async::Task<ResumeAnswer> run_prepared_resume(std::shared_ptr<const server::RuntimeServer> server,
                                                    PreparedResume resume) {
  const std::string run_id = resume.guard.run_id();
  auto marked = co_await server->dag_durability_storage()->update_dag_run_status(run_id, DagRunStatus::Running, true,
                                                                                 agent_proto::time::now());
  if (!marked) {
    agent_log::warn(kWorkflowLogTarget, "dag run status update on resume failed",
                    {{"run_id", run_id}, {"error", marked.error().text()}});
  }
  co_return co_await run_registered_execution(std::move(server), std::move(resume.guard), std::move(resume.prepared));
}

}  // namespace agent_runtime::workflow
