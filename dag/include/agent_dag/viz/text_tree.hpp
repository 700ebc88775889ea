#pragma once

// The indented text tree of a workflow graph, as the "ascii" format of a team visualisation:
// each root (or, when every node has a predecessor, the first node by name) with its successors
// drawn below it with box-drawing connectors. A node reachable along several paths is drawn under
// each; a successor that is one of its own ancestors is drawn as a "(cycle → {})" line. The
// walk is iterative, so a deep graph cannot exhaust the stack.

#include <expected>
#include <string>

#include "agent_dag/graph/dag_graph.hpp"
#include "agent_dag/viz/text_sink.hpp"

namespace agent_dag::viz {

// Writes the tree of `graph` into `sink`: one line per drawn node, "{prefix}{connector}{label}"
// with an optional " [{tags}]" of the first edge from the parent (connector "├── ", or "└── " for
// the last child; prefix grown by "│   " or four spaces per level), trees separated by one empty
// line. A label is the name, or "{name} [{parts}]" with "loop", "if: {condition}" and
// "worker={worker}" as they apply. Names are written as they are. Error: the first write error
// of the sink, returned unchanged; what was written before stays written. Borrows both
// arguments for the call; runs on the caller's thread.
[[nodiscard]] std::expected<void, std::string> print_graph(const graph::DagGraph& graph, TextSink& sink);

}  // namespace agent_dag::viz
