#pragma once

// Running a prepared workflow execution to its result object, with the run visible in the
// server's live-run table and counted in its active-run counter for exactly as long as its
// executor runs; and the two entry points that take a run from its source to its result
// (worker list, target). "workflow.run" and schedule fires use the entry points; webhook
// deliveries resolve the run id, prepare and run step by step. Streamed runs forward their
// events themselves and do not come through here.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_async/task.hpp"
#include "agent_dag/execution/dag_result.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_runtime/workflow/live_dag_table.hpp"
#include "agent_runtime/workflow/prepared_execution.hpp"
#include "agent_runtime/workflow/run_request.hpp"

namespace agent_runtime::workflow {

// The JSON object that answers a run: "status", "node_results", "node_errors" (errors in their
// JSON form), "skipped_nodes", "cancelled_nodes", "total_cost", "was_resumed",
// "node_attempt_counts". Cannot fail.
[[nodiscard]] agent_proto::Json result_object(const agent_dag::execution::DagResult& result);

// Runs `prepared` as the run `run_id` of organisation `org_id` (the starting principal's, or the
// default organisation for runs nobody requested): registers the run in the live-run table (its
// cancellation handle goes to the executor), raises the active-run count, executes, and answers
// the result object whatever the run's final status. Events are discarded: the event receiver is
// closed at once, so a run nobody streams never waits for room. On every path, also when the
// awaiting coroutine is destroyed before the executor returns, the count is lowered and the
// table entry removed before the caller resumes. Errors: `dag_in_flight` when `run_id` is live
// (nothing runs); the executor's error unchanged (a graph that fails its validation, "max_parallel
// must be >= 1"). `server` must not be null. Waits for the whole run.
[[nodiscard]] agent_async::Task<std::expected<agent_proto::Json, agent_proto::FrameworkError>> run_prepared_execution(
    std::shared_ptr<const server::RuntimeServer> server, std::string run_id, std::string org_id,
    PreparedExecution prepared);

// As `run_prepared_execution` for a run whose place in the live-run table is already held by
// `guard` (a resume registers before it touches the run's row): the guard's cancellation handle
// goes to the executor; the count and the entry are released as above. Errors: the executor's,
// unchanged. `server` must not be null. Waits for the whole run.
[[nodiscard]] agent_async::Task<std::expected<agent_proto::Json, agent_proto::FrameworkError>>
run_registered_execution(std::shared_ptr<const server::RuntimeServer> server, LiveDagGuard guard,
                         PreparedExecution prepared);

// From a worker list to the run's result object: resolves the run id from `requested`
// (`resolve_run_dag_id`), prepares (`prepare_workflow_execution`) and runs it. Errors: the
// run-id, preparation and execution errors unchanged. `server` must not be null.
[[nodiscard]] agent_async::Task<std::expected<agent_proto::Json, agent_proto::FrameworkError>>
run_workflow_with_options_and_id(std::shared_ptr<const server::RuntimeServer> server, std::vector<std::string> workers,
                                 agent_proto::Json input, DagRunOptions options, std::optional<std::string> requested,
                                 std::string org_id);

// As `run_workflow_with_options_and_id` for one target worker or team
// (`prepare_workflow_execution_from_target`).
[[nodiscard]] agent_async::Task<std::expected<agent_proto::Json, agent_proto::FrameworkError>>
run_workflow_target_with_options_and_id(std::shared_ptr<const server::RuntimeServer> server, std::string target,
                                        agent_proto::Json input, DagRunOptions options,
                                        std::optional<std::string> requested, std::string org_id);

}  // namespace agent_runtime::workflow
