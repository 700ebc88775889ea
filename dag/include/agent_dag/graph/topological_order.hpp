#pragma once

// The order in which a run considers the nodes of a workflow graph: every node comes before its
// successors. It is the reversed finishing order of an iterative depth-first search that starts
// at node position 0 and follows each node's outgoing edges newest first, so nodes that finish
// earlier come later: nodes without edges come out in reverse insertion order, and the successor
// reached through a node's oldest edge comes last. A second search over incoming edges then
// proves the order acyclic.

#include <expected>
#include <string>
#include <vector>

#include "agent_dag/graph/dag_graph.hpp"
#include "agent_proto/error/framework_error.hpp"

namespace agent_dag::graph {

// The names of all nodes of `graph` in topological order (a name held by two nodes comes twice).
// Error: DAG_CYCLE_DETECTED "Cycle detected involving nodes: {name}" (details {"cycle_nodes":
// [name]}) naming one node of a cycle: a node with an edge to itself as soon as the first search
// meets it, otherwise the node at which the second search finds a cycle. Linear in nodes plus
// edges; no recursion. Reads the graph only; pure.
[[nodiscard]] std::expected<std::vector<std::string>, agent_proto::FrameworkError> topological_order(
    const DagGraph& graph);

}  // namespace agent_dag::graph
