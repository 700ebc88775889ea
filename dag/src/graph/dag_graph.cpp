/*
 * Stores a directed graph of named nodes as two indexed sequences, one of nodes and one of edges.
 * Each node heads two chains threaded through the edges, one of its outgoing edges and one of its
 * incoming edges. A name index maps each name to a node index, so callers work by name while
 * traversals work by index. An edge can be added only after both of its endpoint names have been
 * added. The setters change one node's info by name and do nothing when the name is unknown;
 * fan-out and fan-in configs are kept per target node name.
 */
#include "agent_dag/graph/dag_graph.hpp"

#include <utility>

namespace agent_dag::graph {

// A duplicate name points the index at the new node. The earlier node stays in the sequence, so
// root_nodes still lists it and its edges remain, but it can no longer be reached by name.
std::expected<NodeIndex, std::string> DagGraph::add_node(DagNodeInfo node) {
  // kEndIndex also marks the end of an edge chain, so no real node may take that index.
  if (nodes_.size() >= kEndIndex) return std::unexpected(std::string("Graph cannot hold more than 4294967295 nodes"));
  const auto index = static_cast<NodeIndex>(nodes_.size());
  node_indices_.insert_or_assign(node.name, index);
  // Both chain heads start at kEndIndex, meaning the node has no edges yet.
  nodes_.push_back(Node{std::move(node), kEndIndex, kEndIndex});
  return index;
}

// Fails without changing the graph if either name is unknown or the edge count is at its limit. A
// source equal to the target is accepted.
std::expected<EdgeIndex, std::string> DagGraph::add_edge(std::string_view source, std::string_view target,
                                                         DagEdgeInfo edge) {
  const auto from = index_of(source);
  if (!from) return std::unexpected("Source node '" + std::string(source) + "' not found");
  const auto to = index_of(target);
  if (!to) return std::unexpected("Target node '" + std::string(target) + "' not found");
  if (edges_.size() >= kEndIndex) return std::unexpected(std::string("Graph cannot hold more than 4294967295 edges"));
  const auto index = static_cast<EdgeIndex>(edges_.size());
  // The new edge stores the current heads of the source's outgoing chain and the target's incoming
  // chain, and then becomes the head of both. Chains therefore run newest first: after A->B and
  // then A->C, A's outgoing chain is edge 1 followed by edge 0.
  edges_.push_back(Edge{*from, *to, std::move(edge), nodes_[*from].first_outgoing, nodes_[*to].first_incoming});
  nodes_[*from].first_outgoing = index;
  nodes_[*to].first_incoming = index;
  return index;
}

std::optional<NodeIndex> DagGraph::index_of(std::string_view name) const {
  const auto found = node_indices_.find(name);
  if (found == node_indices_.end()) return std::nullopt;
  return found->second;
}

// get_node is the read-only lookup and find_node is the mutable one. Both return null for a name
// that is not in the index.
const DagNodeInfo* DagGraph::get_node(std::string_view name) const {
  const auto index = index_of(name);
  return index ? &nodes_[*index].info : nullptr;
}

DagNodeInfo* DagGraph::find_node(std::string_view name) {
  const auto index = index_of(name);
  return index ? &nodes_[*index].info : nullptr;
}

// Collects the names at the far end of each edge in the node's chain, in chain order. An unknown
// name gives an empty list, and a node with two edges to the same neighbour lists that neighbour
// twice.
std::vector<std::string> DagGraph::neighbour_names(std::string_view name, Direction direction) const {
  std::vector<std::string> names;
  const auto index = index_of(name);
  if (!index) return names;
  const Node& node = nodes_[*index];
  const bool forward = direction == Direction::outgoing;
  for (EdgeIndex edge : EdgeList(&edges_, forward ? node.first_outgoing : node.first_incoming, direction)) {
    names.push_back(nodes_[forward ? edges_[edge].target : edges_[edge].source].info.name);
  }
  return names;
}

std::vector<std::string> DagGraph::successors(std::string_view name) const {
  return neighbour_names(name, Direction::outgoing);
}

std::vector<std::string> DagGraph::predecessors(std::string_view name) const {
  return neighbour_names(name, Direction::incoming);
}

std::vector<std::string> DagGraph::node_names() const {
  std::vector<std::string> names;
  names.reserve(node_indices_.size());
  for (NodeIndex index = 0; index < nodes_.size(); ++index) {
    const std::string& name = nodes_[index].info.name;
    // A node whose name a later node took over is not in the index.
    if (index_of(name) == index) names.push_back(name);
  }
  return names;
}

// A root is any node whose incoming chain is empty, including a node whose name a later node took
// over.
std::vector<std::string> DagGraph::root_nodes() const {
  std::vector<std::string> names;
  for (const Node& node : nodes_) {
    if (node.first_incoming == kEndIndex) names.push_back(node.info.name);
  }
  return names;
}

void DagGraph::set_node_scope(std::string_view name, std::optional<std::vector<std::string>> scope) {
  if (DagNodeInfo* node = find_node(name)) node->scope = std::move(scope);
}

void DagGraph::set_node_worker_name(std::string_view name, std::string_view worker_name) {
  if (DagNodeInfo* node = find_node(name)) node->worker_name = std::string(worker_name);
}

void DagGraph::set_node_validation_policies(std::string_view name, agent_proto::ValidationPolicyMap policies) {
  if (DagNodeInfo* node = find_node(name)) node->validation_policies = std::move(policies);
}

void DagGraph::set_node_skip_policy(std::string_view name, agent_proto::SkipPolicy policy) {
  if (DagNodeInfo* node = find_node(name)) node->skip_policy = policy;
}

// The key is copied out before the config is moved into the map, so the key never aliases the
// moved-from config. A later config for the same target replaces the earlier one.
void DagGraph::set_fan_out_config(FanOutConfig config) {
  std::string key = config.target_node;
  fan_out_configs_.insert_or_assign(std::move(key), std::move(config));
}

void DagGraph::set_fan_in_config(FanInConfig config) {
  std::string key = config.target_node;
  fan_in_configs_.insert_or_assign(std::move(key), std::move(config));
}

}  // namespace agent_dag::graph
