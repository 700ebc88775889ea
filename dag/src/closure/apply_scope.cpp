/*
 * Copies each closure node's non-empty scope onto the graph node named by its instance id; a node
 * with an empty scope leaves the graph's scope for it untouched.
 */
#include "agent_dag/closure/apply_scope.hpp"

namespace agent_dag::closure {

void apply_scope_to_graph(graph::DagGraph& graph, const Closure& closure) {
  for (const ClosureNode& node : closure.nodes) {
    if (!node.scope.empty()) graph.set_node_scope(node.instance_id, node.scope);
  }
}

}  // namespace agent_dag::closure
