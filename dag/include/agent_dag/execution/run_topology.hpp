#pragma once

// The shape of one run's graph in dense node ids: every node name once, the topological order,
// each node's predecessors and successors (one entry per edge, the most recently added edge
// first, as the graph lists them) and each node's part in a loop. The node state table and the
// executor work on ids so that no step looks a name up or walks the whole graph per node.
// Built once per run and never changed; it knows nothing of node states, inputs or workers.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent_dag/graph/dag_graph.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/types/loop_config.hpp"

namespace agent_dag::execution {

// A node's position in a run's topology.
using NodeId = std::uint32_t;

// One edge, from the node that produces to the node that consumes.
struct TopologyEdge {
  NodeId source = 0;
  NodeId target = 0;
};

// A node's part in the first loop of the graph's loop list that names it (`loop_involving`).
struct LoopRole {
  enum class Kind : std::uint8_t { none, head, tail };
  Kind kind = Kind::none;
  // The position of that loop in the graph's loop list.
  std::size_t loop = 0;
  // The other node of the pair: the tail of a head, the head of a tail; none when the graph has
  // no node of that name.
  std::optional<NodeId> partner;
};

class RunTopology {
 public:
  // A topology of `names.size()` nodes, node i named `names[i]` (names are distinct). `order` is
  // the topological order as ids: an id listed twice counts at its first place, and an id not
  // listed is never ready to run. `edges` are given in the order they were added to the graph.
  // `loops` is the graph's loop list: each node's role comes from the first loop naming it, as
  // head (`between.first`) or as tail. Ids out of range in `order` or `edges` are passed over.
  RunTopology(std::vector<std::string> names, std::span<const NodeId> order, std::span<const TopologyEdge> edges,
              std::span<const agent_proto::LoopConfig> loops);

  // The topology of `graph`: one id per node name, in the order the names first appear in the
  // node list; the order of `topological_order`; every edge, its ends taken by name (so an edge
  // of a node whose name a later node took over counts for the later one); the graph's loops.
  // Error: the DAG_CYCLE_DETECTED error of `topological_order`, unchanged. Reads the graph only.
  [[nodiscard]] static std::expected<std::shared_ptr<const RunTopology>, agent_proto::FrameworkError> from_graph(
      const graph::DagGraph& graph);

  [[nodiscard]] std::size_t size() const noexcept { return names_.size(); }
  [[nodiscard]] const std::string& name(NodeId id) const { return names_[id]; }
  // The id of the node named `name`, or none.
  [[nodiscard]] std::optional<NodeId> find(std::string_view name) const;

  // The topological order, each id once.
  [[nodiscard]] std::span<const NodeId> order() const noexcept { return order_; }
  // The place of `id` in the order, or none when the order does not list it.
  [[nodiscard]] std::optional<std::uint32_t> rank(NodeId id) const;

  // The sources of the node's incoming edges and the targets of its outgoing edges, one per
  // edge, the most recently added first.
  [[nodiscard]] std::span<const NodeId> predecessors(NodeId id) const;
  [[nodiscard]] std::span<const NodeId> successors(NodeId id) const;

  [[nodiscard]] const LoopRole& loop_role(NodeId id) const { return loop_roles_[id]; }
  // The tails of the loops that `id` heads, whose readiness follows its state.
  [[nodiscard]] std::span<const NodeId> tails_of_head(NodeId id) const { return tails_of_head_[id]; }
  // The heads of the loops whose tail `id` is, whose readiness follows its predecessors.
  [[nodiscard]] std::span<const NodeId> heads_of_tail(NodeId id) const { return heads_of_tail_[id]; }
  // For a loop head, the number of its tail's predecessor edges that come from the head itself
  // (0 for any other node).
  [[nodiscard]] std::uint32_t edges_to_tail(NodeId id) const { return edges_to_tail_[id]; }

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
  };

  std::vector<std::string> names_;
  std::unordered_map<std::string, NodeId, NameHash, std::equal_to<>> index_;
  std::vector<NodeId> order_;
  std::vector<std::uint32_t> rank_;
  // Adjacency in compressed rows: the entries of node i lie in [offsets[i], offsets[i + 1]).
  std::vector<std::uint32_t> predecessor_offsets_;
  std::vector<NodeId> predecessor_ids_;
  std::vector<std::uint32_t> successor_offsets_;
  std::vector<NodeId> successor_ids_;
  std::vector<LoopRole> loop_roles_;
  std::vector<std::vector<NodeId>> tails_of_head_;
  std::vector<std::vector<NodeId>> heads_of_tail_;
  std::vector<std::uint32_t> edges_to_tail_;
};

}  // namespace agent_dag::execution
