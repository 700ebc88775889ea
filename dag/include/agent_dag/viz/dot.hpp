#pragma once

// The Graphviz DOT digraph of a workflow graph, as the "dot" format of a team visualisation: one
// statement per node in ascending name order (loop nodes as double circles, conditional nodes as
// diamonds, others as boxes) and one per edge in ascending (source, target) order, loop edges
// dashed and fan-out edges bold. Read-only; the same graph always gives the same text.

#include <string>

#include "agent_dag/graph/dag_graph.hpp"

namespace agent_dag::viz {

// The text "digraph TeamDag {\n    rankdir=TB;\n" ... "}\n". Node lines are
// "    \"{name}\" [shape={shape}, label=\"{label}\"];", the label being the name, then
// "\nif: {condition}" and "\n[{worker}]" when they apply (DOT's own two-character line break).
// Edge lines are "    \"{source}\" -> \"{target}\"" followed by " [label=\"{tags}\", style=...];"
// with the attributes that apply, or ";". Inside every quoted string a double quote and a
// backslash of a name, condition or worker are escaped with a backslash. Cannot fail; pure.
[[nodiscard]] std::string to_dot(const graph::DagGraph& graph);

}  // namespace agent_dag::viz
