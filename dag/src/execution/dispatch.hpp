#pragma once

// The dispatch of an ordinary node (or of one fan-out instance) on a task of its own: the task
// runs the attempt loop of worker_dispatch.hpp on the run's strand, reports each retry as a
// "node_failed" event and counts it under "{node}#attempts", and ends with a CompletionOutcome
// that it records on its in-flight entry, waking the main loop. An aborted task records nothing;
// aborting it aborts the worker call it awaits. Each worker call is a span "node" under the run's
// span (dag_executor.hpp).

#include <memory>
#include <optional>

#include "agent_async/task.hpp"
#include "agent_proto/json/json.hpp"
#include "in_flight_list.hpp"
#include "run_state.hpp"

namespace agent_dag::execution {

// Calls `node`'s worker with `input` inline, on the caller's coroutine, as a loop member runs: the
// attempt loop of `direct_dispatch` (time limit, output policies, retries; no event, no attempt
// count), with the run's validator cache. Returns the output or the error that ended the
// dispatch; none when the awaiting coroutine was cancelled (the run stopped), the worker call in
// progress then being aborted. Must run on the run's strand.
agent_async::Task<std::optional<WorkerResult>> dispatch_inline(Run& run, NodeId node, agent_proto::Json input);

// Starts the dispatch of `node` with `input` and appends its in-flight entry. Returns at once;
// cannot fail. Must run on the run's strand.
void spawn_worker(Run& run, NodeId node, std::optional<FanOutInstance> instance, agent_proto::Json input);

}  // namespace agent_dag::execution
