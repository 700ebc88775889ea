#include "agent_dag/graph/topological_order.hpp"

#include <algorithm>

namespace agent_dag::graph {
namespace {

agent_proto::FrameworkError order_cycle_error(const DagGraph& graph, NodeIndex index) {
  std::string name = index < graph.node_count() ? graph.nodes()[index].info.name : std::string("unknown");
  return agent_proto::FrameworkError::cycle_detected({std::move(name)});
}

}  // namespace

std::expected<std::vector<std::string>, agent_proto::FrameworkError> topological_order(const DagGraph& graph) {
  const std::size_t count = graph.node_count();
  std::vector<bool> discovered(count, false);
  std::vector<bool> finished(count, false);
  std::vector<NodeIndex> stack;
  std::vector<NodeIndex> finish_list;
  finish_list.reserve(count);

  // Phase one: the finishing order. A node stays on the stack while its successors are explored
  // and is finished when it comes to the top a second time; a node may be pushed several times.
  for (NodeIndex start = 0; start < count; ++start) {
    if (discovered[start]) continue;
    stack.push_back(start);
    while (!stack.empty()) {
      const NodeIndex top = stack.back();
      if (!discovered[top]) {
        discovered[top] = true;
        for (EdgeIndex edge : graph.outgoing(top)) {
          const NodeIndex next = graph.edges()[edge].target;
          if (next == top) return std::unexpected(order_cycle_error(graph, top));
          if (!discovered[next]) stack.push_back(next);
        }
      } else {
        stack.pop_back();
        if (!finished[top]) {
          finished[top] = true;
          finish_list.push_back(top);
        }
      }
    }
  }
  std::reverse(finish_list.begin(), finish_list.end());

  // Phase two: in an acyclic graph, a search over incoming edges from each node of the candidate
  // order meets no undiscovered node beyond the start, since all its ancestors came earlier.
  std::fill(discovered.begin(), discovered.end(), false);
  const auto next_undiscovered = [&]() -> std::optional<NodeIndex> {
    while (!stack.empty()) {
      const NodeIndex top = stack.back();
      stack.pop_back();
      if (discovered[top]) continue;
      discovered[top] = true;
      for (EdgeIndex edge : graph.incoming(top)) {
        const NodeIndex previous = graph.edges()[edge].source;
        if (!discovered[previous]) stack.push_back(previous);
      }
      return top;
    }
    return std::nullopt;
  };
  for (NodeIndex start : finish_list) {
    stack.assign(1, start);
    if (!next_undiscovered()) continue;
    if (const auto cyclic = next_undiscovered()) return std::unexpected(order_cycle_error(graph, *cyclic));
  }

  std::vector<std::string> order;
  order.reserve(finish_list.size());
  for (NodeIndex index : finish_list) {
    if (index < count) order.push_back(graph.nodes()[index].info.name);
  }
  return order;
}

}  // namespace agent_dag::graph
