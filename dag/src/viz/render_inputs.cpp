/*
 * Derives the inputs that every renderer shares; each function only reads the graph and returns a
 * new container. The sorted edges hold pointers into the graph, so they stay valid only while the
 * graph lives unchanged.
 */
#include "render_inputs.hpp"

#include <algorithm>

namespace agent_dag::viz::detail {

std::set<std::string, std::less<>> loop_nodes(const graph::DagGraph& graph) {
  std::set<std::string, std::less<>> names;
  for (const auto& loop : graph.loops()) {
    names.insert(loop.between.first);
    names.insert(loop.between.second);
  }
  return names;
}

std::vector<std::string> sorted_node_names(const graph::DagGraph& graph) {
  std::vector<std::string> names;
  names.reserve(graph.node_indices().size());
  for (const auto& [name, index] : graph.node_indices()) {
    // Name-index entries whose index is at or past the node count are skipped, so only names of
    // stored nodes are listed.
    if (index < graph.node_count()) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<NamedEdge> sorted_edges(const graph::DagGraph& graph) {
  std::vector<NamedEdge> edges;
  edges.reserve(graph.edge_count());
  for (const auto& edge : graph.edges()) {
    edges.push_back(NamedEdge{&graph.nodes()[edge.source].info.name, &graph.nodes()[edge.target].info.name, &edge.info});
  }
  // The sort is stable, so parallel edges with the same source and target keep their edge order
  // relative to each other.
  std::stable_sort(edges.begin(), edges.end(), [](const NamedEdge& a, const NamedEdge& b) {
    if (*a.source != *b.source) return *a.source < *b.source;
    return *a.target < *b.target;
  });
  return edges;
}

std::string node_label(const graph::DagNodeInfo& node, const std::string& name, std::string_view line_break,
                       Escape escape) {
  std::string label;
  escape(label, name);
  if (node.condition) {
    label.append(line_break).append("if: ");
    escape(label, *node.condition);
  }
  if (node.worker_name != name) {
    label.append(line_break).append("[");
    escape(label, node.worker_name);
    label += ']';
  }
  return label;
}

std::string edge_tags(const graph::DagEdgeInfo& edge, std::string_view loop_word) {
  std::string tags;
  const auto add = [&tags](std::string_view tag) {
    if (!tags.empty()) tags += ',';
    tags.append(tag);
  };
  // The tag order is fixed: an edge with the loop and fan-in flags set gives "loop,fan-in", and
  // with no flags it gives an empty string.
  if (edge.is_loop) add(loop_word);
  if (edge.is_fan_out) add("fan-out");
  if (edge.is_fan_in) add("fan-in");
  return tags;
}

}  // namespace agent_dag::viz::detail
