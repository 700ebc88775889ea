#pragma once

// Cycle searches over a workflow graph's adjacency lists: whether any edge closes a cycle, and
// the strongly connected components (Tarjan's algorithm in Pearce's space-saving form). Graph
// derivation uses both to name the nodes of a cycle it refuses. Both are iterative, so a deep
// graph cannot exhaust the stack, and both only read the graph.

#include <vector>

#include "agent_dag/graph/dag_graph.hpp"

namespace agent_dag::graph {

// True when some edge leads to a node on the current path of a depth-first search from each
// node in ascending position; a self-loop is such an edge. Linear in nodes plus edges.
[[nodiscard]] bool is_cyclic(const DagGraph& graph);

// The strongly connected components of `graph`, in the order they complete: the search starts
// at each unvisited node in ascending position and follows outgoing edges newest first. Each
// component lists its nodes in the order of the component stack, its root last. Every node is in
// exactly one component (a node on no cycle forms one of its own). Linear in nodes plus edges.
[[nodiscard]] std::vector<std::vector<NodeIndex>> strongly_connected_components(const DagGraph& graph);

}  // namespace agent_dag::graph
