#pragma once

// Resuming a durable run: the run is prepared again under its own id from the request stored in
// its row, seeded with the node outputs and attempt counts its journal recorded, and run to its
// result, so that nodes already completed are not run again (a node dispatched but never
// settled runs again, its attempts continuing from the recorded count). A run whose row is
// terminal is not run again. "workflow.resume" and the auto-resume sweep at start come here.
//
// Two refusals keep a run from being executed twice or repeating a side effect blindly: a run
// id that is live in this process is refused, and entered into the live-run table in the same
// step that checks it; and a run with a node that was dispatched to a worker declaring
// "external_side_effect" and never settled is refused. Every refusal, and every failure before
// the run starts, leaves the stored row as it was.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_async/task.hpp"
#include "agent_log/span.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_runtime/auth/principal.hpp"
#include "agent_runtime/workflow/live_dag_table.hpp"
#include "agent_runtime/workflow/prepared_execution.hpp"
#include "agent_storage/dag_runs.hpp"

namespace agent_runtime::workflow {

// The label that begins the messages of the request readers for a resumed run.
inline constexpr std::string_view kResumeMethod = "workflow.resume";

// The answer for a run whose stored status `status` is terminal: {"status": its text,
// "node_results": {}, "node_errors": {}, "skipped_nodes": [], "cancelled_nodes": [],
// "total_cost": zeros, "was_resumed": true, "node_attempt_counts": {}, "terminal": true,
// "run_id"}. Pure.
[[nodiscard]] agent_proto::Json terminal_run_answer(agent_storage::dag_runs::DagRunStatus status,
                                                    std::string_view run_id);

// WORKER_EXTERNAL_SIDE_EFFECT_AT_RESUME "run '{run_id}' was interrupted while workers with
// external side effects were running nodes {nodes, comma-separated}; resuming would run them
// again", details "run_id" and "nodes" (the node names in dispatch order). Pure.
[[nodiscard]] agent_proto::FrameworkError side_effect_at_resume(std::string_view run_id,
                                                                const std::vector<std::string>& nodes);

// A resume ready to run: the run's place in the live-run table and its seeded execution with
// the run's journal. Dropping it leaves the table and the stored run as they were.
struct PreparedResume {
  LiveDagGuard guard;
  PreparedExecution prepared;
};

// What preparing a resume gives: the answer for a terminal row, or the resume to run.
using ResumePreparation = std::variant<agent_proto::Json, PreparedResume>;

// Steps 1 to 10 of `handle_workflow_resume` below, and the seeding of step 11: reads, checks and
// prepares without writing anything. `server` must not be null. Waits for the store, and for the
// server's CPU pool, which reads the stored submission and builds the seed from the journal;
// the preparation itself runs on the caller's executor.
[[nodiscard]] agent_async::Task<std::expected<ResumePreparation, agent_proto::FrameworkError>> prepare_resume(
    std::shared_ptr<const server::RuntimeServer> server, agent_proto::Json params,
    std::optional<auth::Principal> caller);

// The rest of `handle_workflow_resume` below for a resume that `prepare_resume` made ready (the
// row's update of step 11, and step 12): the row set to "running" and marked resumed now (a
// failed write is logged at warning level, "dag run status update on resume failed" with run_id
// and error, and ignored), then the run executed under its place in the live-run table, which it
// leaves when it ends. Answers the run's result object, or its error. `server` must not be null.
// Waits for the whole run.
[[nodiscard]] agent_async::Task<std::expected<agent_proto::Json, agent_proto::FrameworkError>> run_prepared_resume(
    std::shared_ptr<const server::RuntimeServer> server, PreparedResume resume);

// Resumes the run named by the text "run_id" of `params`, for `caller` (none for the auto-resume
// sweep, which acts for every organisation). In this order, the first failure answering:
// 1. "run_id" must be a JSON string ("" included): PROTO_MALFORMED_MESSAGE "workflow.resume
//    requires a 'run_id' string";
// 2. durability on: DURABILITY_NOT_ENABLED "workflow.resume requires [durability] enabled =
//    true" {"run_id"};
// 3. a durable-run store attached: DURABILITY_NOT_ENABLED "no storage handle installed for
//    durable runs" {"run_id"};
// 4. the row: INTERNAL_ERROR "could not load dag_runs row: {storage error's text}" {"run_id"};
//    DAG_RUN_NOT_FOUND "no run with that id (or wrong tenant)" {"run_id"} when there is none, or,
//    in multi-tenant operation, when it belongs to another organisation than the caller's and
//    the caller is not "super_admin";
// 5. a terminal row: `terminal_run_answer`, nothing else happens;
// 6. the run id entered into the live-run table (for the row's organisation): `dag_in_flight`
//    when it is live;
// 7. the stored submission read as JSON: INTERNAL_ERROR "submission blob is not valid JSON:
//    {reader's message with its place}" {"run_id"}; its "params" (an empty object when absent)
//    read with the run readers under the label "workflow.resume", their errors unchanged:
//    - a stored plan ("plan", `stored_plan`; INTERNAL_ERROR for a malformed one) is what runs;
//    - without a plan, a stored "orchestrator" (`parse_orchestrator_selection`) means the request
//      was never planned: ORCHESTRATOR_PLAN_ERROR "Orchestrator '{name}' plan failed: submission
//      was never planned" {"orchestrator", "reason"};
//    - otherwise the source and "input" ({} when absent) are what runs;
//    then the options; the stored "dag_id" is not consulted;
// 8. the node rows: INTERNAL_ERROR "could not load dag_node_events: {storage error's text}"
//    {"run_id"};
// 9. preparation under the run id, errors unchanged: a stored plan as `prep_planned_submission`
//    prepares a fresh one, against the stored options;
// 10. `side_effect_at_resume` when nodes of workers declaring "external_side_effect" were
//    dispatched and never settled;
// 11. the executor seeded with the recorded outputs and attempt counts, given the run's journal;
//    the row set to "running" and marked resumed now (a failed write is logged and ignored);
// 12. the run executed, its span under `parent` (the request's): its result object, or its error.
// `server` must not be null. Waits for the whole run.
[[nodiscard]] agent_async::Task<std::expected<agent_proto::Json, agent_proto::FrameworkError>> handle_workflow_resume(
    std::shared_ptr<const server::RuntimeServer> server, agent_proto::Json params,
    std::optional<auth::Principal> caller, agent_log::SpanContext parent);

}  // namespace agent_runtime::workflow
