#include "agent_dag/viz/mermaid.hpp"

#include "render_inputs.hpp"

namespace agent_dag::viz {
namespace {

// HTML character references for the characters that would end a label or be read as markup;
// line breaks too, since every node must stay on its own line.
void append_mermaid_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
}

}  // namespace

std::string to_mermaid(const graph::DagGraph& graph) {
  const auto loop_nodes = detail::loop_nodes(graph);
  std::string out = "graph TD\n";
  for (const std::string& name : detail::sorted_node_names(graph)) {
    const graph::DagNodeInfo& node = *graph.get_node(name);
    const std::string label = detail::node_label(node, name, "<br/>", &append_mermaid_escaped);
    const bool is_loop = loop_nodes.contains(name);
    out += "    ";
    out += name;
    out += is_loop ? "((" : "[\"";
    out += label;
    out += is_loop ? "))" : "\"]";
    out += '\n';
  }
  for (const auto& edge : detail::sorted_edges(graph)) {
    const std::string tags = detail::edge_tags(*edge.info);
    const std::string_view arrow = edge.info->is_loop ? "-.->" : "-->";
    out += "    ";
    out += *edge.source;
    out += ' ';
    out += arrow;
    if (!tags.empty()) out += "|" + tags + "|";
    out += ' ';
    out += *edge.target;
    out += '\n';
  }
  return out;
}

}  // namespace agent_dag::viz
