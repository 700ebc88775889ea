#pragma once

// The request handlers that run work on workers: "workflow.run" (a workflow from a worker list or
// a target, answered with the run's result object), "workflow.cancel" (signals a live run and
// answers at once) and "worker.dispatch" (one worker call outside or inside a run). The run
// machinery is in agent_runtime/workflow; these handlers read the parameters and call it in the
// request's order.

#include <memory>
#include <string>

#include "agent_runtime/server/method_table.hpp"

namespace agent_runtime::server::methods {

// "workflow.run": reads, in this order, the submission source, the orchestrator selection (both
// with the label "workflow.run"), the orchestrator from the registry, "input" (any JSON value, {}
// when absent), the options and "dag_id" (a non-empty string, else none), and resolves the run
// id. Without an orchestrator it writes the submission row when durability is on (its failure
// fails the request) and runs the source. With one, the orchestrator plans the run
// (`dispatch_orchestrator`) and the plan is prepared (`prep_planned_submission`) under the run id
// fixed before planning; then the row is written, holding the plan as well
// (`planned_submission_record`), and the planned run runs: a failed planning runs nothing and
// writes no row. Either way the run is the caller's organisation's, with a journal when the row
// was written, and the answer is its result object whatever its final status. Errors: those of
// each step unchanged. Holds the request task for the whole run.
[[nodiscard]] agent_async::Task<MethodResult> workflow_run(std::shared_ptr<const RuntimeServer> server,
                                                           const agent_proto::Json& params,
                                                           const auth::Principal& caller, const std::string& handle);

// "workflow.cancel": signals the cancellation handle of the live run named by the text "dag_id"
// and answers {"cancelled": true, "dag_id"} without waiting for the run to stop. Errors:
// PROTO_MALFORMED_MESSAGE "workflow.cancel requires a 'dag_id' string"; REGISTRY_NOT_FOUND "DAG
// '{}' is not in flight" {"dag_id"} when no run has that id, or, with `multi_tenant` on, when the
// run belongs to another organisation and the caller is not "super_admin".
[[nodiscard]] agent_async::Task<MethodResult> workflow_cancel(std::shared_ptr<const RuntimeServer> server,
                                                              const agent_proto::Json& params,
                                                              const auth::Principal& caller, const std::string& handle);

// "worker.dispatch": calls the worker named by the text "worker_name" with "input" ({} when
// absent, any other value unchanged) and "dag_id" when it is a string ("" included), and answers
// its output. Errors: WORKER_NOT_FOUND "Missing 'worker_name' parameter"; the dispatch's errors
// unchanged.
[[nodiscard]] agent_async::Task<MethodResult> worker_dispatch(std::shared_ptr<const RuntimeServer> server,
                                                              const agent_proto::Json& params,
                                                              const auth::Principal& caller, const std::string& handle);

}  // namespace agent_runtime::server::methods
