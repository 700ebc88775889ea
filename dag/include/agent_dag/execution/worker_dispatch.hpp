#pragma once

// One dispatch of a node to its worker: the worker is called through the run's invoker, each
// call bounded by the node's per-node time limit; the output goes through the node's output
// validation policies; an error the call returns is retried under the node's retry policy, with
// exponential back-off. Only errors returned by the call itself are retried: a time-out, an
// abnormal end of the call and an output that breaks a policy end the dispatch at once. Ordinary
// nodes run this on a dispatch task of their own that also reports each retry as an event; loop
// bodies run it inline through `direct_dispatch`.

#include <cstdint>
#include <memory>

#include "agent_async/task.hpp"
#include "agent_dag/execution/worker_invoker.hpp"
#include "agent_dag/graph/dag_node_info.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_dag::execution {

// The wait after the next retry, from the wait after this one: `delay` times `multiplier` in
// double precision, truncated toward zero; a negative or not-a-number product gives 0, one of 2^64
// or more gives 2^64 - 1. So 1000 ms and 1.5 give 1000, 1500, 2250, 3375, 5062, 7593.
[[nodiscard]] std::uint64_t next_backoff_delay(std::uint64_t delay, double multiplier) noexcept;

// Calls `node`'s worker with `input` until an attempt ends the dispatch, as above, and returns
// the output (after the output policies) or the error that ended it:
// - the call's own error, after at most `max_attempts` calls (one when it is 0 or 1), each retry
//   waiting `backoff_ms`, then `next_backoff_delay` of the previous wait;
// - WORKER_TIMEOUT "Worker '{worker}' exceeded per-node timeout of {ms}ms" when a call outlasts
//   `timeout_ms` (the call is aborted and not waited for);
// - WORKER_EXECUTION_ERROR "Worker task panicked: {description}" when the call's task, or the
//   invoker starting it, throws;
// - WORKER_OUTPUT_VALIDATION_FAILED "Validation failed for worker '{node}' at output" when the
//   output breaks the node's validation policies or its output schema.
// Sends no event and changes no run state. The node is borrowed until the task completes; the
// invoker is shared. Cancelling the awaiting coroutine aborts the worker call in progress and
// ends the dispatch with WORKER_EXECUTION_ERROR "Worker task panicked: the task was cancelled".
[[nodiscard]] agent_async::Task<WorkerResult> direct_dispatch(std::shared_ptr<const WorkerInvoker> invoker,
                                                              const graph::DagNodeInfo& node, agent_proto::Json input);

}  // namespace agent_dag::execution
