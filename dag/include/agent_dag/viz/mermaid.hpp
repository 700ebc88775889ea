#pragma once

// The Mermaid flowchart of a workflow graph, as the "mermaid" format of a team visualisation:
// one line per node in ascending name order (loop nodes as circles, others as boxes, labelled
// with the name, the condition and the worker when it differs), then one line per edge in
// ascending (source, target) order, loop edges dotted, tagged with "loop", "fan-out", "fan-in".
// Read-only; the same graph always gives the same text.

#include <string>

#include "agent_dag/graph/dag_graph.hpp"

namespace agent_dag::viz {

// The text, starting "graph TD\n", every line ending in "\n". Node lines are
// "    {name}[\"{label}\"]" or, for a name in a loop configuration, "    {name}(({label}))"; the
// label is the name, then "<br/>if: {condition}" and "<br/>[{worker}]" when they apply, each
// part HTML-escaped (& < > " ' and line breaks as character references) so that any name or
// condition keeps the chart readable. Edge lines are "    {source} {arrow} {target}" or, with
// tags, "    {source} {arrow}|{tags}| {target}", the arrow "-.->" for a loop edge, else "-->".
// Names outside labels are written as they are. Cannot fail; pure.
[[nodiscard]] std::string to_mermaid(const graph::DagGraph& graph);

}  // namespace agent_dag::viz
