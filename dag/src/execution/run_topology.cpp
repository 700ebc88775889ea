/*
 * Builds the per-run index of a graph: a dense NodeId for each distinct node name, each node's
 * rank in topological order, compressed predecessor and successor lists, and loop head and tail
 * roles. `from_graph` turns a `DagGraph` into names, an order and edges by id; the constructor
 * then fills the tables, and the lookups read them without change. The scheduler reads ranks,
 * successors, predecessor counts and loop roles from these tables to decide readiness. Edges or
 * order entries whose ids fall outside the name list are skipped.
 */
#include "agent_dag/execution/run_topology.hpp"

#include <algorithm>
#include <limits>

#include "agent_dag/graph/topological_order.hpp"

namespace agent_dag::execution {

namespace {

// Marks a node that is absent from the order; `rank()` reports it as none.
constexpr std::uint32_t kNoRank = std::numeric_limits<std::uint32_t>::max();

// Fills compressed rows from the edges, each row listing the newest edge first. `key` picks the
// node whose row an edge belongs to and `value` the node it lists.
template <class Key, class Value>
void fill_rows(std::size_t nodes, std::span<const TopologyEdge> edges, Key key, Value value,
               std::vector<std::uint32_t>& offsets, std::vector<NodeId>& ids) {
  offsets.assign(nodes + 1, 0);
  for (const TopologyEdge& edge : edges) {
    // Counting pass: `offsets[k+1]` counts the edges of row k; the prefix sum turns the counts
    // into start offsets, so row k is `ids[offsets[k], offsets[k+1])`. Example: 3 nodes, edges 0→2
    // and 1→2 keyed by target: counts [0,0,0,2] become offsets [0,0,0,2].
    if (edge.source < nodes && edge.target < nodes) ++offsets[key(edge) + 1];
  }
  for (std::size_t i = 0; i < nodes; ++i) offsets[i + 1] += offsets[i];
  ids.assign(offsets[nodes], 0);
  // Filled from each row's end, walking the edges oldest first, so the newest edge comes first.
  std::vector<std::uint32_t> next(offsets.begin() + 1, offsets.end());
  for (const TopologyEdge& edge : edges) {
    // Each slot is decremented before the write. Continuing the example: next[2] is 2; edge 0→2
    // writes ids[1]=0, then edge 1→2 writes ids[0]=1, so row 2 reads [1,0]. The same range test as
    // the counting pass keeps the counts and the placements in step.
    if (edge.source < nodes && edge.target < nodes) ids[--next[key(edge)]] = value(edge);
  }
}

}  // namespace

RunTopology::RunTopology(std::vector<std::string> names, std::span<const NodeId> order,
                         std::span<const TopologyEdge> edges, std::span<const agent_proto::LoopConfig> loops)
    : names_(std::move(names)),
      rank_(names_.size(), kNoRank),
      loop_roles_(names_.size()),
      tails_of_head_(names_.size()),
      heads_of_tail_(names_.size()),
      edges_to_tail_(names_.size(), 0) {
  index_.reserve(names_.size());
  // `emplace` does not overwrite, so a repeated name maps to its lowest id.
  for (NodeId id = 0; id < names_.size(); ++id) index_.emplace(names_[id], id);
  order_.reserve(order.size());
  for (NodeId id : order) {
    // A repeated or out-of-range id is skipped, so each node keeps its first position as rank and
    // appears in `order_` at most once.
    if (id < names_.size() && rank_[id] == kNoRank) {
      rank_[id] = static_cast<std::uint32_t>(order_.size());
      order_.push_back(id);
    }
  }
  fill_rows(
      names_.size(), edges, [](const TopologyEdge& e) { return e.target; },
      [](const TopologyEdge& e) { return e.source; }, predecessor_offsets_, predecessor_ids_);
  fill_rows(
      names_.size(), edges, [](const TopologyEdge& e) { return e.source; },
      [](const TopologyEdge& e) { return e.target; }, successor_offsets_, successor_ids_);
  // A node takes the role of the first loop that names it; later loops naming it are ignored. A
  // partner is none when the other end is no node.
  for (std::size_t loop = 0; loop < loops.size(); ++loop) {
    const auto& [head, tail] = loops[loop].between;
    const auto head_id = find(head);
    const auto tail_id = find(tail);
    if (head_id && loop_roles_[*head_id].kind == LoopRole::Kind::none) {
      loop_roles_[*head_id] = LoopRole{LoopRole::Kind::head, loop, tail_id};
    }
    if (tail_id && loop_roles_[*tail_id].kind == LoopRole::Kind::none) {
      loop_roles_[*tail_id] = LoopRole{LoopRole::Kind::tail, loop, head_id};
    }
  }
  // Runs after every role is set and after the predecessor rows are filled, because it reads both.
  for (NodeId id = 0; id < names_.size(); ++id) {
    const LoopRole& role = loop_roles_[id];
    if (role.kind == LoopRole::Kind::tail && role.partner) tails_of_head_[*role.partner].push_back(id);
    if (role.kind == LoopRole::Kind::head && role.partner && *role.partner != id) {
      const NodeId tail = *role.partner;
      heads_of_tail_[tail].push_back(id);
      const auto sources = predecessors(tail);
      // Counts parallel edges too. Example: head 2, tail 5, predecessors(5) = [2,2,3] gives
      // edges_to_tail_[2] = 2.
      edges_to_tail_[id] = static_cast<std::uint32_t>(std::count(sources.begin(), sources.end(), id));
    }
  }
}

std::expected<std::shared_ptr<const RunTopology>, agent_proto::FrameworkError> RunTopology::from_graph(
    const graph::DagGraph& graph) {
  auto order_names = graph::topological_order(graph);
  // The ordering error is returned unchanged.
  if (!order_names) return std::unexpected(std::move(order_names).error());
  std::vector<std::string> names;
  std::unordered_map<std::string_view, NodeId> ids;
  std::vector<NodeId> id_at(graph.node_count());
  // Graph nodes sharing a name share one id; `id_at` maps each graph position to it so the edges
  // can be translated. Example: positions "a","b","a" get ids 0,1,0 and names ["a","b"].
  for (std::size_t position = 0; position < graph.node_count(); ++position) {
    const std::string& name = graph.nodes()[position].info.name;
    const auto [entry, added] = ids.try_emplace(name, static_cast<NodeId>(names.size()));
    if (added) names.push_back(name);
    id_at[position] = entry->second;
  }
  std::vector<NodeId> order;
  order.reserve(order_names->size());
  for (const std::string& name : *order_names) order.push_back(ids.at(name));
  std::vector<TopologyEdge> edges;
  edges.reserve(graph.edge_count());
  for (const auto& edge : graph.edges()) edges.push_back(TopologyEdge{id_at[edge.source], id_at[edge.target]});
  return std::make_shared<const RunTopology>(std::move(names), order, edges, graph.loops());
}

std::optional<NodeId> RunTopology::find(std::string_view name) const {
  const auto found = index_.find(name);
  if (found == index_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::uint32_t> RunTopology::rank(NodeId id) const {
  // The range test lets `rank` take any id; `predecessors` and `successors` index the offsets
  // without one, so their id must be below `size()`.
  if (id >= rank_.size() || rank_[id] == kNoRank) return std::nullopt;
  return rank_[id];
}

std::span<const NodeId> RunTopology::predecessors(NodeId id) const {
  return std::span<const NodeId>(predecessor_ids_).subspan(predecessor_offsets_[id],
                                                           predecessor_offsets_[id + 1] - predecessor_offsets_[id]);
}

std::span<const NodeId> RunTopology::successors(NodeId id) const {
  return std::span<const NodeId>(successor_ids_).subspan(successor_offsets_[id],
                                                         successor_offsets_[id + 1] - successor_offsets_[id]);
}

}  // namespace agent_dag::execution
