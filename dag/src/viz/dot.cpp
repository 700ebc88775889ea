#include "agent_dag/viz/dot.hpp"

#include <vector>

#include "agent_proto/text/join.hpp"
#include "render_inputs.hpp"

namespace agent_dag::viz {
namespace {

// Inside a DOT quoted string a double quote ends the string and a backslash starts an escape:
// both are escaped, so a name holding either still gives a valid digraph.
void append_dot_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
}

void append_dot_quoted(std::string& out, std::string_view text) {
  out += '"';
  append_dot_escaped(out, text);
  out += '"';
}

}  // namespace

std::string to_dot(const graph::DagGraph& graph) {
  const auto loop_nodes = detail::loop_nodes(graph);
  std::string out = "digraph TeamDag {\n    rankdir=TB;\n";
  for (const std::string& name : detail::sorted_node_names(graph)) {
    const graph::DagNodeInfo& node = *graph.get_node(name);
    std::string_view shape = "box";
    if (loop_nodes.contains(name)) {
      shape = "doublecircle";
    } else if (node.condition) {
      shape = "diamond";
    }
    // DOT's own line break: a backslash and an n, not a newline character.
    const std::string label = detail::node_label(node, name, "\\n", &append_dot_escaped);
    out += "    ";
    append_dot_quoted(out, name);
    out += " [shape=";
    out += shape;
    out += ", label=\"";
    out += label;
    out += "\"];\n";
  }
  for (const auto& edge : detail::sorted_edges(graph)) {
    std::vector<std::string> attributes;
    const std::string tags = detail::edge_tags(*edge.info);
    if (!tags.empty()) attributes.push_back("label=\"" + tags + "\"");
    if (edge.info->is_loop) {
      attributes.emplace_back("style=dashed");
    } else if (edge.info->is_fan_out) {
      attributes.emplace_back("style=bold");
    }
    out += "    ";
    append_dot_quoted(out, *edge.source);
    out += " -> ";
    append_dot_quoted(out, *edge.target);
    if (attributes.empty()) {
      out += ";\n";
      continue;
    }
    out += " [" + agent_proto::text::join(attributes, ", ") + "];\n";
  }
  out += "}\n";
  return out;
}

}  // namespace agent_dag::viz
