#pragma once

// The JSON form of a workflow graph, as the "json" format of a team visualisation: its nodes
// with their settings, its edges with their field flows, its loops, its roots and its leaves.
// Read-only; the same graph always gives the same value.

#include "agent_dag/graph/dag_graph.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_dag::viz {

// An object with "edges", "leaves", "loops", "nodes" and "roots". "nodes": per node in ascending
// name order {"id", "worker_name", "kind" ("loop", "conditional" or "worker"), "condition" (or
// null), "input_schema", "output_schema", "retry" {"max_attempts", "backoff_ms",
// "backoff_multiplier"}, "timeout_ms" (or null), "concurrency", "skip_policy",
// "model_preference" (or null), "skills_required", "scope" (or null)}. "edges": per edge in
// ascending (source, target) order {"from", "to", "kind" ("loop", "fan_out", "fan_in" or
// "data"), "fields": [{"target_field", "source_agent", "source_field_path", "binding_expr"}]}.
// "loops": per loop configuration in order {"between", "condition", "max_iterations",
// "on_max"}. "roots" and "leaves": the sorted names of the nodes without incoming, resp.
// outgoing, edges. Cannot fail; pure.
[[nodiscard]] agent_proto::Json to_graph_json(const graph::DagGraph& graph);

}  // namespace agent_dag::viz
