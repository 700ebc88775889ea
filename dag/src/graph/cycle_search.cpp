#include "agent_dag/graph/cycle_search.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>

namespace agent_dag::graph {
namespace {

enum class SearchMark : std::uint8_t { unseen, on_path, done };

// One node whose visit is under way in the component search: the next edge of its outgoing list
// to look at, the child whose visit it waits for, and whether it is still its component's root.
struct ComponentFrame {
  NodeIndex node;
  EdgeIndex next_edge;
  NodeIndex waiting_for;
  bool is_root;
};

}  // namespace

bool is_cyclic(const DagGraph& graph) {
  const std::size_t count = graph.node_count();
  std::vector<SearchMark> marks(count, SearchMark::unseen);
  // Each entry is a node on the current path and the next edge of its outgoing list to follow.
  std::vector<std::pair<NodeIndex, EdgeIndex>> path;
  for (NodeIndex start = 0; start < count; ++start) {
    if (marks[start] != SearchMark::unseen) continue;
    marks[start] = SearchMark::on_path;
    path.emplace_back(start, graph.nodes()[start].first_outgoing);
    while (!path.empty()) {
      auto& [node, next_edge] = path.back();
      if (next_edge == kEndIndex) {
        marks[node] = SearchMark::done;
        path.pop_back();
        continue;
      }
      const DagGraph::Edge& edge = graph.edges()[next_edge];
      next_edge = edge.next_outgoing;
      if (marks[edge.target] == SearchMark::on_path) return true;
      if (marks[edge.target] == SearchMark::unseen) {
        marks[edge.target] = SearchMark::on_path;
        path.emplace_back(edge.target, graph.nodes()[edge.target].first_outgoing);
      }
    }
  }
  return false;
}

std::vector<std::vector<NodeIndex>> strongly_connected_components(const DagGraph& graph) {
  const std::size_t count = graph.node_count();
  // rindex 0 means unvisited. Visit numbers count up from 1; a node whose component is complete
  // takes that component's number, counted down from the largest value, so it never lowers the
  // rindex of a node that reaches it later.
  std::vector<std::size_t> rindex(count, 0);
  std::size_t next_index = 1;
  std::size_t component_number = std::numeric_limits<std::size_t>::max();
  std::vector<NodeIndex> component_stack;
  std::vector<ComponentFrame> frames;
  std::vector<std::vector<NodeIndex>> components;

  const auto enter = [&](NodeIndex node) {
    rindex[node] = next_index++;
    frames.push_back(ComponentFrame{node, graph.nodes()[node].first_outgoing, kEndIndex, true});
  };
  const auto absorb = [&](ComponentFrame& frame, NodeIndex child) {
    if (rindex[child] < rindex[frame.node]) {
      rindex[frame.node] = rindex[child];
      frame.is_root = false;
    }
  };

  for (NodeIndex start = 0; start < count; ++start) {
    if (rindex[start] != 0) continue;
    enter(start);
    while (!frames.empty()) {
      ComponentFrame& frame = frames.back();
      if (frame.waiting_for != kEndIndex) {
        absorb(frame, frame.waiting_for);
        frame.waiting_for = kEndIndex;
      }
      if (frame.next_edge != kEndIndex) {
        const DagGraph::Edge& edge = graph.edges()[frame.next_edge];
        frame.next_edge = edge.next_outgoing;
        if (rindex[edge.target] == 0) {
          frame.waiting_for = edge.target;
          enter(edge.target);  // invalidates `frame`
        } else {
          absorb(frame, edge.target);
        }
        continue;
      }
      const NodeIndex node = frame.node;
      const bool is_root = frame.is_root;
      frames.pop_back();
      if (!is_root) {
        // The stack fills while backtracking: a node joins it when its visit ends.
        component_stack.push_back(node);
        continue;
      }
      // Everything above the last stacked node visited before `node` belongs to its component.
      std::size_t index_adjust = 1;
      std::size_t begin = component_stack.size();
      while (begin > 0 && rindex[node] <= rindex[component_stack[begin - 1]]) {
        rindex[component_stack[begin - 1]] = component_number;
        ++index_adjust;
        --begin;
      }
      rindex[node] = component_number;
      component_stack.push_back(node);
      components.emplace_back(component_stack.begin() + static_cast<std::ptrdiff_t>(begin), component_stack.end());
      component_stack.resize(begin);
      next_index -= index_adjust;
      --component_number;
    }
  }
  return components;
}

}  // namespace agent_dag::graph
