#pragma once

// Copies the scopes of a team closure onto the nodes of the workflow graph built from it, so the
// executor can report each node's scope in its events.

#include "agent_dag/closure/closure.hpp"
#include "agent_dag/graph/dag_graph.hpp"

namespace agent_dag::closure {

// For each closure node, in order, whose scope is not empty: the graph node named by its
// instance id gets a copy of the scope (an id with no graph node is passed over). Nodes with an
// empty scope leave the graph unchanged. Cannot fail; runs on the caller's thread.
void apply_scope_to_graph(graph::DagGraph& graph, const Closure& closure);

}  // namespace agent_dag::closure
