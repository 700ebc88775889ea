#pragma once

// The state of a running loop between a head and a tail node, as binding evaluation reads it:
// loop() reads the tail's latest output, loop_previous() the head's latest output and
// loop_index() the iteration counter. The executor's loop driver owns and updates it; binding
// evaluation never changes it. The outputs are shared with the node-results map, never copied.

#include <cstdint>

#include "agent_dag/transform/node_results.hpp"

namespace agent_dag::transform {

struct LoopState {
  // The output of the loop's tail node in the latest iteration that reached it; null before that.
  SharedJson tail_output;
  // The latest output of the loop's head node; null before the head first completed.
  SharedJson head_output;
  // The number of completed iterations: 0 during the first.
  std::uint64_t iteration = 0;
};

}  // namespace agent_dag::transform
