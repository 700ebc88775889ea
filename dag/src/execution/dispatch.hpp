#pragma once

// The dispatch of an ordinary node (or of one fan-out instance) on a task of its own: the task
// runs the attempt loop of worker_dispatch.hpp on the run's strand, reports each retry as a
// "node_failed" event and counts it under "{node}#attempts", and ends with a CompletionOutcome
// that it records on its in-flight entry, waking the main loop. An aborted task records nothing;
// aborting it aborts the worker call it awaits.

#include <memory>
#include <optional>

#include "agent_proto/json/json.hpp"
#include "in_flight_list.hpp"
#include "run_state.hpp"

namespace agent_dag::execution {

// Starts the dispatch of `node` with `input` and appends its in-flight entry. Returns at once;
// cannot fail. Must run on the run's strand.
void spawn_worker(Run& run, NodeId node, std::optional<FanOutInstance> instance, agent_proto::Json input);

}  // namespace agent_dag::execution
