#pragma once

// Loop constructs: a loop configuration joins a head and a tail node into one unit that runs head
// then tail, again and again, until its condition holds over the node results after an iteration
// or its iteration limit is reached (then `on_max` decides: keep the last outputs, fail the tail,
// or give the tail the records of every iteration). Both members are called inline through the
// dispatch attempt loop, without dispatch tasks, node_started events or journal rows of their
// own; between iterations their latest outputs stand in the node results under their names. The
// unit ends with both members completed, with the head failed and the tail skipped, or with the
// tail failed and the head completed: the head never stays running. Runs on the run's strand, on
// the main loop's coroutine, which waits for the whole unit.

#include <optional>

#include "agent_async/task.hpp"
#include "run_state.hpp"

namespace agent_dag::execution {

// Runs the loop construct of the graph's loop list at position `loop` (both members marked
// running by the caller) to its end; reports nothing back. A member missing from the graph makes
// it return at once, with no effect. A stopped run (its time limit or cancellation) ends it at its
// current wait, recording nothing further.
agent_async::Task<void> dispatch_loop(Run& run, std::size_t loop);

}  // namespace agent_dag::execution
