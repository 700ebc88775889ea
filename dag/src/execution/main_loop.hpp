#pragma once

// The main scheduling loop of a run: pass after pass it applies the dispatches that finished,
// ends when every node is settled or nothing can move any more, and otherwise takes the ready
// nodes in topological order and, node by node, runs a loop construct, skips the node, fails it
// before it starts, fans it out or dispatches it to its worker. When nothing is ready but
// dispatches are in flight it sleeps until a finishing dispatch wakes it; a sleeping run arms no
// timer and costs nothing. Runs on the run's strand; stopped from outside (time limit,
// cancellation) at its current wait, the sleep included.

#include <memory>

#include "agent_async/task.hpp"
#include "run_state.hpp"

namespace agent_dag::execution {

// Runs the loop to its end. When it ends with nodes neither settled nor in flight and no node
// failed, each such node fails with DAG_VALIDATION_FAILED "Node '{}' could not be scheduled
// (predecessors never settled)", so that the run cannot end "completed" with work not done.
agent_async::Task<void> run_main_loop(std::shared_ptr<Run> run);

}  // namespace agent_dag::execution
