#pragma once

// What every rendering of a workflow graph derives from it first, so that all four agree and
// none depends on hash-map order: the set of loop nodes, the node names in ascending byte
// order, the edges sorted by (source, target) with ties kept in edge order, and an edge's tags.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent_dag/graph/dag_graph.hpp"

namespace agent_dag::viz::detail {

// Every name in either place of a loop configuration's `between`, whether or not it is a node.
std::set<std::string, std::less<>> loop_nodes(const graph::DagGraph& graph);

// The names of the name index, ascending by byte value.
std::vector<std::string> sorted_node_names(const graph::DagGraph& graph);

// One edge with its endpoint names; views into the graph.
struct NamedEdge {
  const std::string* source;
  const std::string* target;
  const graph::DagEdgeInfo* info;
};

// Every edge in edge order, then stably sorted by source name, then target name.
std::vector<NamedEdge> sorted_edges(const graph::DagGraph& graph);

// Appends `text` to `out` in a rendering's own escaped form.
using Escape = void (*)(std::string& out, std::string_view text);

// The name, then "{line_break}if: {condition}" when the node has a condition, then
// "{line_break}[{worker}]" when its worker differs from the name; every piece taken from the node
// passed through `escape`.
std::string node_label(const graph::DagNodeInfo& node, const std::string& name, std::string_view line_break,
                       Escape escape);

// "loop" (or `loop_word`), "fan-out", "fan-in" for the flags that are set, joined with ",";
// empty for an edge with none.
std::string edge_tags(const graph::DagEdgeInfo& edge, std::string_view loop_word = "loop");

}  // namespace agent_dag::viz::detail
