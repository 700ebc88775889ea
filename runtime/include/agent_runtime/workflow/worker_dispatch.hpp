#pragma once

// The one road by which the runtime calls a worker: the checks against the worker's declaration
// (input schema), its extension's declared permissions and its concurrency limit, then the
// request "worker.dispatch" to the extension that registered the worker, and, for a call that
// belongs to no run, the worker's output policies. Workflow nodes reach it through the run's
// worker invoker (one task per call); the request "worker.dispatch" calls it directly. Nothing is
// retried here: retries of nodes belong to the executor.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "agent_async/task.hpp"
#include "agent_dag/execution/worker_invoker.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_runtime/permissions/argument_scan.hpp"

namespace agent_runtime::server {
class RuntimeServer;
}

namespace agent_runtime::workflow {

// Calls `worker` with `input` on its extension for the run `run_id` (none for a call outside a
// run), in this order: counts the attempt in "quelmo_worker_dispatches_total"; when the worker is
// registered, validates `input` against its input schema; when its extension is known, checks
// `input` against the extension's declared permissions; waits for a permit of the worker's
// semaphore (held until the call returns on every path); sends "worker.dispatch" with
// {"worker_name", "input", "dag_id" when `run_id` is given} under the router's default time
// limit; without `run_id`, applies the worker's declared validation policies and output schema to
// the output. Returns the output (JSON null for a reply with neither result nor error).
//
// Errors, the first failing step's:
// - the schema validator's own error unchanged; WORKER_INPUT_VALIDATION_FAILED "Validation failed
//   for worker '{worker}' at dispatch" {"errors", "validation_point", "worker"} (nothing is sent);
// - WORKER_PERMISSION_DENIED "worker.{worker} references {kind} '{value}' outside declared
//   permissions" as the argument check makes it;
// - WORKER_NOT_FOUND "Worker '{worker}' not found in registry" when no extension owns the worker;
// - the router's INTERNAL_ERROR "Extension '{}' is not connected", "Failed to send request to
//   extension '{}'", "Response channel closed unexpectedly", TOOL_TIMEOUT "Request to '{}' timed
//   out after {}ms" (a late reply is then not matched), or the extension's own error unchanged
//   (its code and retryable flag as sent);
// - WORKER_OUTPUT_VALIDATION_FAILED "Validation failed for worker '{worker}' at output"
//   {"failures", "validation_point", "worker"} (only without `run_id`).
// Cancelling the awaiting coroutine abandons the call: its pending reply is removed and its permit
// released. `server` must not be null. Never blocks a thread; waits for the permit (without a time
// limit of its own) and for the reply.
[[nodiscard]] agent_async::Task<std::expected<agent_proto::Json, agent_proto::FrameworkError>>
dispatch_worker_checked_scoped(std::shared_ptr<const server::RuntimeServer> server, std::string worker,
                               agent_proto::Json input, std::optional<std::string> run_id);

// The members of a run's input that the permission check of its calls does not read (null:
// every member is read), shared by the run's worker invoker and caller.
using UncheckedInput = std::shared_ptr<const permissions::UncheckedMembers>;

// The worker invoker of the run `run_id`: each call returns the task of one
// `dispatch_worker_checked_scoped` for that run, whose permission check skips `unchecked`. The
// invoker keeps `server` alive.
[[nodiscard]] agent_dag::execution::WorkerInvoker make_worker_invoker(std::shared_ptr<const server::RuntimeServer> server,
                                                                      std::string run_id,
                                                                      UncheckedInput unchecked = nullptr);

// The worker caller of the run `run_id`, beside its invoker: a call that passes its checks and
// gets its worker's permit at once is sent right away, with no task, and its outcome (as
// `dispatch_worker_checked_scoped` gives it) goes to the caller's completion; every other call
// (refused by a check, waiting for a permit, failing before it is sent) is given back as that
// task. The caller keeps `server` alive.
[[nodiscard]] agent_dag::execution::WorkerCaller make_worker_caller(std::shared_ptr<const server::RuntimeServer> server,
                                                                    std::string run_id,
                                                                    UncheckedInput unchecked = nullptr);

}  // namespace agent_runtime::workflow
