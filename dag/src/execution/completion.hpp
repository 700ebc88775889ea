#pragma once

// Completion handling: one finished dispatch applied to the run. An ordinary success stores the
// output and its companion entries, completes the node, appends it to the completed order, sends
// "node_completed", journals the completion and stops the running losers of the races it wins;
// an ordinary failure goes to failure recording; the outcome of a fan-out instance goes to the
// fan-out's bookkeeping (fan_out.hpp). Runs on the run's strand, one outcome at a time.

#include "agent_async/task.hpp"
#include "in_flight_list.hpp"
#include "run_state.hpp"

namespace agent_dag::execution {

// `outcome` is borrowed until the task completes (the main loop's own, so that the main loop's
// frame keeps no copy of it while the run waits).
agent_async::Task<void> apply_completion(Run& run, CompletionOutcome&& outcome);

}  // namespace agent_dag::execution
