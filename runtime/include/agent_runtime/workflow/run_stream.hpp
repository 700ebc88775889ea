#pragma once

// Streamed workflow runs: "workflow.run_stream" starts a run whose progress goes to the calling
// connection as stream messages instead of the response. The request is answered at once with
// the stream id and the run id; a stream task of its own then sends "stream_open" (purpose
// "dag_events", metadata {"dag_id"}), enters the run into the live-run table and the active-run
// count, starts the executor as a task of its own, forwards every run event as a "stream_chunk"
// (numbered from 0, "is_partial" true) and ends with one "stream_close" carrying the run's result
// or an error.
//
// Every message waits for room in the caller's bounded outgoing queue, so a slow caller slows
// the stream task and, once the run's event queue is full, the run itself: nothing is dropped.
// A caller that has gone (a send fails) ends the stream at once without a close: the run is
// aborted, leaves the live-run table and the active-run count. The stream task owns the run's
// place in the table, its place in the count and the executor task, so every way it ends (its
// normal end, a failed send, its destruction when the runtime stops) gives each back exactly once.
//
// Every "node_failed" event is also reported, before its chunk is sent, to the server's worker
// crash hook with the registered name of the node's worker, on a detached task. Streamed runs are
// not journalled.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent_async/task.hpp"
#include "agent_dag/execution/dag_event.hpp"
#include "agent_log/span.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/message/stream_messages.hpp"
#include "agent_runtime/workflow/executor_task.hpp"

namespace agent_runtime::server {
class RuntimeServer;
}

namespace agent_runtime::workflow {

// "workflow.run_stream" from the connection `caller` (its handle), for organisation `org_id` (the
// caller's). Reads, in this order: the submission source and the orchestrator selection (label
// "workflow.run_stream"), the orchestrator from the registry, "input" ({} when absent; null and
// any other value unchanged), the stream id ("stream_id" when it is a JSON string, "" included; otherwise "workflow-" and the
// 32 lower-case hexadecimal digits of a new version-4 UUID), the options, and "dag_id" (a
// non-empty string, else none), which fixes the run id (`resolve_run_dag_id`); then, without an
// orchestrator, prepares the run, and starts its stream task, detached. Answers {"dag_id",
// "stream_id"}.
//
// With an orchestrator the stream task plans the run once "stream_open" has been sent: chunk 0 is
// the event "orchestrator_planning", then the orchestrator's plan is made (`dispatch_orchestrator`
// with the request's input), chunk 1 is "orchestrator_plan_complete" with `dag_summary` of the
// plan, and the plan is prepared (`prep_planned_submission`) under the run id fixed here with the
// request's options; the run's own events follow from chunk 2. A planning or preparation error
// closes the stream with status "error" and that error, and the run never becomes live.
//
// Errors, with no stream message ever sent and nothing entered anywhere: those of each step
// unchanged (readers, orchestrator resolution, REGISTRY_CONFLICT for a live "dag_id", the
// preparation's).
//
// The stream task may send "stream_open" and chunks before this answer reaches the caller. The
// run's span, and the planning's model call's, open under `parent` (the request's span).
// `server` must not be null. Call from the request's coroutine; never waits for the run.
[[nodiscard]] agent_async::Task<std::expected<agent_proto::Json, agent_proto::FrameworkError>>
handle_workflow_run_stream(std::shared_ptr<const server::RuntimeServer> server, std::string caller,
                           const agent_proto::Json& params, std::string org_id, agent_log::SpanContext parent);

// Sends `event` to `caller` as the "stream_chunk" of `stream_id` numbered `seq`, which is raised
// by one whether or not the chunk leaves (an envelope that cannot be made is skipped). Waits for
// room in the caller's queue. True when the chunk was queued or skipped; false when the send
// failed (the caller has gone).
[[nodiscard]] agent_async::Task<bool> emit_event_chunk(const server::RuntimeServer& server, const std::string& caller,
                                                       const std::string& stream_id, std::uint64_t& seq,
                                                       agent_dag::execution::DagEvent event);

// Sends `caller` the "stream_close" of `stream_id` with status "error" and `error`, without
// "final_data"; an envelope that cannot be made or a failed send is ignored. Waits for room in
// the caller's queue.
[[nodiscard]] agent_async::Task<void> close_stream_with_error(const server::RuntimeServer& server,
                                                              const std::string& caller, const std::string& stream_id,
                                                              agent_proto::FrameworkError error);

// The "stream_close" of `stream_id` for how its executor task ended:
// - a result: "completed" with the result as "final_data" (also for a failed run, whose failure
//   is read from "final_data"), or "cancelled" when the run was cancelled;
// - an error of `execute`: "error" with that error;
// - none (the task ended without an outcome): "cancelled" with INTERNAL_ERROR "workflow.run_stream
//   executor task aborted", not retryable.
// Pure.
[[nodiscard]] agent_proto::StreamCloseMsg stream_close_for(std::string stream_id,
                                                           std::optional<ExecutorOutcome> outcome);

}  // namespace agent_runtime::workflow
