/*
 * Prints the graph as indented text trees, one per root in name order, with a blank line between
 * trees. A graph with nodes but no roots starts from its smallest name, and an empty graph prints
 * nothing. TreeWriter walks depth first with an explicit stack of frames instead of recursion. It
 * keeps the names on the current path, so a node already on that path prints as a cycle marker
 * rather than being expanded again. A node reachable along several paths is printed under each
 * one. Every line goes straight to the sink, and the first failed write ends the walk with its
 * error.
 */
#include "agent_dag/viz/text_tree.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "agent_proto/text/join.hpp"
#include "render_inputs.hpp"

namespace agent_dag::viz {
namespace {

// U+251C U+2500 U+2500, U+2514 U+2500 U+2500 and U+2502, each as UTF-8.
constexpr std::string_view kMiddleConnector = "\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 ";
constexpr std::string_view kLastConnector = "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 ";
constexpr std::string_view kContinuation = "\xE2\x94\x82   ";
constexpr std::string_view kCycleArrow = " \xE2\x86\x92 ";

// One node whose children are being written: its prefix, its successors sorted, and the next
// child to write.
struct TreeFrame {
  std::string name;
  std::string prefix;
  std::vector<std::string> children;
  std::size_t next = 0;
};

class TreeWriter {
 public:
  TreeWriter(const graph::DagGraph& graph, TextSink& sink)
      : graph_(graph), sink_(sink), loop_nodes_(detail::loop_nodes(graph)) {}

  // Writes the start's own line, then resets the path and the frames so that one writer serves
  // every tree of a print_graph call.
  std::expected<void, std::string> write_tree(const std::string& start) {
    auto written = sink_.write(label(start) + "\n");
    if (!written) return written;
    path_.clear();
    path_.insert(start);
    frames_.clear();
    frames_.push_back(TreeFrame{start, "", sorted_successors(start)});
    while (!frames_.empty()) {
      TreeFrame& frame = frames_.back();
      // This frame has no children left, so the node leaves the path and may appear again under a
      // later sibling branch.
      if (frame.next == frame.children.size()) {
        path_.erase(frame.name);
        frames_.pop_back();
        continue;
      }
      // The last child gets the closing connector, and its subtree is indented with spaces instead
      // of a continuation bar. For children {B, C}, B gets the middle connector with a bar below,
      // and C gets the last connector.
      const bool is_last = frame.next + 1 == frame.children.size();
      std::string child = frame.children[frame.next++];
      std::string line = frame.prefix;
      line += is_last ? kLastConnector : kMiddleConnector;
      // A child already on the path closes a cycle, so it gets a marker line and no subtree; this
      // is what bounds the walk on cyclic graphs.
      if (path_.contains(child)) {
        line += "(cycle";
        line += kCycleArrow;
        line += child;
        line += ")\n";
        written = sink_.write(line);
        if (!written) return written;
        continue;
      }
      // Of several parallel edges, only one edge's tags are shown beside the child.
      line += label(child);
      const std::string tags = first_edge_tags(frame.name, child);
      if (!tags.empty()) line += " [" + tags + "]";
      line += '\n';
      written = sink_.write(line);
      if (!written) return written;
      std::string prefix = frame.prefix;
      prefix += is_last ? std::string_view("    ") : kContinuation;
      path_.insert(child);
      auto grandchildren = sorted_successors(child);
      frames_.push_back(TreeFrame{std::move(child), std::move(prefix), std::move(grandchildren)});
    }
    return {};
  }

 private:
  std::vector<std::string> sorted_successors(const std::string& name) const {
    auto names = graph_.successors(name);
    std::sort(names.begin(), names.end());
    return names;
  }

  // The label text is written unescaped, unlike the DOT and Mermaid labels. It adds loop
  // membership, the condition and a differing worker in brackets, for example "A [loop, if:
  // ready]". A name with no node still gets its loop tag.
  std::string label(const std::string& name) const {
    std::vector<std::string> parts;
    if (loop_nodes_.contains(name)) parts.emplace_back("loop");
    if (const graph::DagNodeInfo* node = graph_.get_node(name)) {
      if (node->condition) parts.push_back("if: " + *node->condition);
      if (node->worker_name != name) parts.push_back("worker=" + node->worker_name);
    }
    if (parts.empty()) return name;
    return name + " [" + agent_proto::text::join(parts, ", ") + "]";
  }

  // The tags of the oldest edge from `parent` to `child`: the outgoing list runs newest first,
  // so the last match in it is the first edge in edge order.
  std::string first_edge_tags(const std::string& parent, const std::string& child) const {
    const auto index = graph_.index_of(parent);
    if (!index) return {};
    const graph::DagEdgeInfo* first = nullptr;
    for (graph::EdgeIndex edge : graph_.outgoing(*index)) {
      const auto& stored = graph_.edges()[edge];
      // Every match overwrites the previous one, so the pointer ends at the last match in the
      // list.
      if (graph_.nodes()[stored.target].info.name == child) first = &stored.info;
    }
    return first == nullptr ? std::string() : detail::edge_tags(*first, "loop-back");
  }

  const graph::DagGraph& graph_;
  TextSink& sink_;
  // Computed once when the writer is built and shared by every tree it writes.
  const std::set<std::string, std::less<>> loop_nodes_;
  // The names on the path from the tree's start to the node being written.
  std::unordered_set<std::string> path_;
  std::vector<TreeFrame> frames_;
};

}  // namespace

std::expected<void, std::string> print_graph(const graph::DagGraph& graph, TextSink& sink) {
  std::vector<std::string> starts = graph.root_nodes();
  std::sort(starts.begin(), starts.end());
  // When every node has an incoming edge, for example when all lie on cycles, the smallest name
  // starts the only tree. Nodes not reachable from the chosen starts are not printed.
  if (starts.empty()) {
    const auto names = detail::sorted_node_names(graph);
    if (names.empty()) return {};
    starts.push_back(names.front());
  }
  TreeWriter writer(graph, sink);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    // The separator comes before every tree but the first, so the output has no trailing blank
    // line.
    if (i > 0) {
      auto written = sink.write("\n");
      if (!written) return written;
    }
    auto written = writer.write_tree(starts[i]);
    if (!written) return written;
  }
  return {};
}

}  // namespace agent_dag::viz
