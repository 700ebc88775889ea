#pragma once

// Fan-out and fan-in: a node with an each() binding runs once per element of an array found in
// another node's output, each run an instance labelled "{node}#{index}" with its own dispatch
// task, and ends once every instance is accounted for, with the successful instances' outputs
// gathered in index order under the node's name and "{node}#collected". The node fails when any
// instance failed, with the error of the lowest failed index, and completes otherwise. The
// instances read only the source node's entry of the node results, in place. Runs on the run's
// strand; reports nothing back: every outcome is recorded in the run and announced as an event.

#include "agent_async/task.hpp"
#include "in_flight_list.hpp"
#include "run_state.hpp"

namespace agent_dag::execution {

// Starts the instances of `node` (marked running, with an each() binding): finds the array at
// the binding's path in the source node's output; a missing output, a path that finds nothing, a
// value that is no array and an empty array complete the node at once with [] ("node_completed"
// without instance). Otherwise, element by element, assembles the instance's input and either
// sends "node_started" with the instance label and starts its dispatch, or records the instance
// as failed and sends "node_failed" with the label; when every instance failed so, the node ends
// here. Returns once every instance is started or failed.
agent_async::Task<void> dispatch_fan_out(Run& run, NodeId node);

// Applies the outcome of one instance (`outcome.instance` set): records it, sends
// "node_completed" or "node_failed" with the instance label, and ends the node when the outcome
// is its last: "{node}#collected" and the node's result are the collected array; then either the
// node completes ("node_completed" without instance, the array as result) or it fails with the
// lowest-index failure (errors, "#error", "#status", "#partial"; no further event) and its
// dependents are settled. An outcome for a node without fan-out state only sends its event.
agent_async::Task<void> apply_fan_out_outcome(Run& run, CompletionOutcome outcome);

}  // namespace agent_dag::execution
