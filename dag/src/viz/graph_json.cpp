/*
 * Builds a JSON description of a workflow graph for tools that read its structure rather than draw
 * it. Nodes come in ascending name order and edges in the shared (source, target) order from the
 * render inputs. Loop configurations keep the graph's own order. The names of nodes with no
 * incoming or no outgoing edge are listed sorted. The helpers turn each graph record into a plain
 * object, and an absent optional value becomes JSON null, so every key is present on every object.
 */
#include "agent_dag/viz/graph_json.hpp"

#include <algorithm>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/encoding/unit_enum.hpp"
#include "render_inputs.hpp"

namespace agent_dag::viz {

using agent_proto::Json;

namespace {

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json node_json(const graph::DagNodeInfo& node, const std::string& name, bool is_loop_node) {
  Json retry = Json::object();
  retry["max_attempts"] = node.retry.max_attempts;
  retry["backoff_ms"] = node.retry.backoff_ms;
  retry["backoff_multiplier"] = agent_proto::encoding::to_json(node.retry.backoff_multiplier);

  Json out = Json::object();
  out["id"] = name;
  out["worker_name"] = node.worker_name;
  // A node named in a loop's `between` pair is "loop" even when it also has a condition; only a
  // non-loop node with a condition is "conditional".
  out["kind"] = is_loop_node ? "loop" : node.condition ? "conditional" : "worker";
  out["condition"] = optional_text(node.condition);
  out["input_schema"] = node.input_schema;
  out["output_schema"] = node.output_schema;
  out["retry"] = std::move(retry);
  out["timeout_ms"] = node.timeout_ms ? Json(*node.timeout_ms) : Json(nullptr);
  out["concurrency"] = node.concurrency;
  out["skip_policy"] = std::string(agent_proto::encoding::text_of(node.skip_policy));
  out["model_preference"] = optional_text(node.model_preference);
  out["skills_required"] = node.skills_required;
  out["scope"] = node.scope ? Json(*node.scope) : Json(nullptr);
  return out;
}

// The flags are checked in a fixed order and the first set one wins, so an edge that is both a
// loop and a fan-out reads "loop". This differs from the tag text, which lists every set flag.
std::string_view edge_kind(const graph::DagEdgeInfo& edge) {
  if (edge.is_loop) return "loop";
  if (edge.is_fan_out) return "fan_out";
  if (edge.is_fan_in) return "fan_in";
  return "data";
}

Json edge_json(const detail::NamedEdge& edge) {
  Json fields = Json::array();
  for (const graph::FieldFlow& flow : edge.info->fields) {
    Json field = Json::object();
    field["target_field"] = flow.target_field;
    field["source_agent"] = flow.source_agent;
    field["source_field_path"] = flow.source_field_path;
    field["binding_expr"] = flow.binding_expr;
    fields.push_back(std::move(field));
  }
  Json out = Json::object();
  out["from"] = *edge.source;
  out["to"] = *edge.target;
  out["kind"] = std::string(edge_kind(*edge.info));
  out["fields"] = std::move(fields);
  return out;
}

Json loop_json(const agent_proto::LoopConfig& loop) {
  Json out = Json::object();
  out["between"] = Json::array({loop.between.first, loop.between.second});
  out["condition"] = loop.condition;
  out["max_iterations"] = loop.max_iterations;
  out["on_max"] = std::string(agent_proto::encoding::text_of(loop.on_max));
  return out;
}

}  // namespace

Json to_graph_json(const graph::DagGraph& graph) {
  const auto loop_nodes = detail::loop_nodes(graph);
  Json nodes = Json::array();
  for (const std::string& name : detail::sorted_node_names(graph)) {
    // The graph is looked up by a name taken from its own index, so the dereferenced pointer
    // refers to a stored node.
    nodes.push_back(node_json(*graph.get_node(name), name, loop_nodes.contains(name)));
  }
  Json edges = Json::array();
  for (const auto& edge : detail::sorted_edges(graph)) edges.push_back(edge_json(edge));
  Json loops = Json::array();
  for (const auto& loop : graph.loops()) loops.push_back(loop_json(loop));

  // Roots and leaves come from the node list through its adjacency heads: kEndIndex as the first
  // incoming edge means no edge enters the node, and as the first outgoing edge means none leaves
  // it.
  std::vector<std::string> roots;
  std::vector<std::string> leaves;
  for (const auto& node : graph.nodes()) {
    if (node.first_incoming == graph::kEndIndex) roots.push_back(node.info.name);
    if (node.first_outgoing == graph::kEndIndex) leaves.push_back(node.info.name);
  }
  // Both lists are sorted so the output does not depend on the order nodes are stored in; a node
  // with no edges at all appears in both.
  std::sort(roots.begin(), roots.end());
  std::sort(leaves.begin(), leaves.end());

  Json out = Json::object();
  out["nodes"] = std::move(nodes);
  out["edges"] = std::move(edges);
  out["loops"] = std::move(loops);
  out["roots"] = std::move(roots);
  out["leaves"] = std::move(leaves);
  return out;
}

}  // namespace agent_dag::viz
