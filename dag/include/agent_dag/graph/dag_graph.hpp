#pragma once

// The in-memory form of one workflow: a directed graph of worker nodes (`DagNodeInfo`) joined by
// producer/consumer edges (`DagEdgeInfo`), with the run's loop configurations and the fan-out
// and fan-in settings. Nodes and edges live in two lists and are addressed by their positions;
// each node heads two singly linked lists of edges, outgoing and incoming, newest edge first.
// Those orders are part of the contract: the scheduler walks the topological order built from
// them and skip propagation walks successors and predecessors as listed here.
//
// Nothing is ever removed. The graph has no locking: one caller builds and adjusts it, then a run
// only reads it. Cycles are not refused here (derivation and `topological_order` do that).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent_dag/graph/dag_edge_info.hpp"
#include "agent_dag/graph/dag_node_info.hpp"
#include "agent_dag/graph/fan_config.hpp"
#include "agent_proto/types/loop_config.hpp"

namespace agent_dag::graph {

// Positions in the node list and the edge list. The all-ones value ends an adjacency list and is
// never a valid position, so a graph holds at most 2^32 - 1 nodes and 2^32 - 1 edges.
using NodeIndex = std::uint32_t;
using EdgeIndex = std::uint32_t;
inline constexpr std::uint32_t kEndIndex = 0xFFFFFFFFu;

// Hash of a node name that also takes a string_view, so lookups by view allocate nothing.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};

// Node name to node position. A later node of the same name takes the name over.
using NodeIndexMap = std::unordered_map<std::string, NodeIndex, NameHash, std::equal_to<>>;

class DagGraph {
 public:
  struct Node {
    DagNodeInfo info;
    EdgeIndex first_outgoing = kEndIndex;
    EdgeIndex first_incoming = kEndIndex;
  };

  struct Edge {
    NodeIndex source = kEndIndex;
    NodeIndex target = kEndIndex;
    DagEdgeInfo info;
    // The next (older) edge of the source's outgoing list and of the target's incoming list.
    EdgeIndex next_outgoing = kEndIndex;
    EdgeIndex next_incoming = kEndIndex;
  };

  enum class Direction : std::uint8_t { outgoing, incoming };

  // The edges of one adjacency list, newest first, as edge positions. Views into the graph: valid
  // while the graph lives and gains no edge.
  class EdgeList {
   public:
    class iterator {
     public:
      using value_type = EdgeIndex;
      using difference_type = std::ptrdiff_t;
      iterator() = default;
      iterator(const std::vector<Edge>* edges, EdgeIndex at, Direction direction)
          : edges_(edges), at_(at), direction_(direction) {}
      EdgeIndex operator*() const { return at_; }
      iterator& operator++() {
        const Edge& edge = (*edges_)[at_];
        at_ = direction_ == Direction::outgoing ? edge.next_outgoing : edge.next_incoming;
        return *this;
      }
      iterator operator++(int) {
        iterator before = *this;
        ++*this;
        return before;
      }
      friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }

     private:
      const std::vector<Edge>* edges_ = nullptr;
      EdgeIndex at_ = kEndIndex;
      Direction direction_ = Direction::outgoing;
    };

    EdgeList(const std::vector<Edge>* edges, EdgeIndex first, Direction direction)
        : edges_(edges), first_(first), direction_(direction) {}
    iterator begin() const { return iterator(edges_, first_, direction_); }
    iterator end() const { return iterator(edges_, kEndIndex, direction_); }
    bool empty() const { return first_ == kEndIndex; }

   private:
    const std::vector<Edge>* edges_;
    EdgeIndex first_;
    Direction direction_;
  };

  // An empty graph: no nodes, edges, loops or fan settings.
  DagGraph() = default;

  // Appends `node` at the end of the node list and maps its name to the new position, replacing
  // an earlier mapping of the same name (the earlier node stays in the list). Returns the
  // position. Error: "Graph cannot hold more than 4294967295 nodes" when the list is full.
  [[nodiscard]] std::expected<NodeIndex, std::string> add_node(DagNodeInfo node);

  // Adds an edge from the node named `source` to the node named `target`, at the head of the
  // source's outgoing list and of the target's incoming list. Returns the edge's position.
  // Errors (the edge record is dropped): "Source node '{}' not found" when no node has the source
  // name (checked first); "Target node '{}' not found" for the target; "Graph cannot hold more
  // than 4294967295 edges" when the list is full.
  [[nodiscard]] std::expected<EdgeIndex, std::string> add_edge(std::string_view source, std::string_view target,
                                                               DagEdgeInfo edge);

  // The node that the name maps to, or null for an unknown name. Valid until the next add_node.
  const DagNodeInfo* get_node(std::string_view name) const;
  // The position that the name maps to, or none.
  std::optional<NodeIndex> index_of(std::string_view name) const;

  // The targets of the node's outgoing edges, one per edge, newest edge first; empty for an
  // unknown name.
  std::vector<std::string> successors(std::string_view name) const;
  // The sources of the node's incoming edges, one per edge, newest edge first; empty for an
  // unknown name.
  std::vector<std::string> predecessors(std::string_view name) const;

  // Every name of the name index, each once, in the order of the nodes they map to (ascending
  // position). Callers that need another order sort the list.
  std::vector<std::string> node_names() const;
  // The names of all nodes without an incoming edge, in ascending position; a self-loop counts as
  // an incoming edge, and a name shared by two such nodes is listed twice.
  std::vector<std::string> root_nodes() const;

  // Setters by node name; an unknown name changes nothing.
  void set_node_scope(std::string_view name, std::optional<std::vector<std::string>> scope);
  void set_node_worker_name(std::string_view name, std::string_view worker_name);
  void set_node_validation_policies(std::string_view name, agent_proto::ValidationPolicyMap policies);
  void set_node_skip_policy(std::string_view name, agent_proto::SkipPolicy policy);

  // The run's loop configurations, in their given order.
  const std::vector<agent_proto::LoopConfig>& loops() const { return loops_; }
  void set_loops(std::vector<agent_proto::LoopConfig> loops) { loops_ = std::move(loops); }

  // Fan settings keyed by the target node's name; a new entry replaces one of the same node.
  const std::map<std::string, FanOutConfig>& fan_out_configs() const { return fan_out_configs_; }
  const std::map<std::string, FanInConfig>& fan_in_configs() const { return fan_in_configs_; }
  void set_fan_out_config(FanOutConfig config);
  void set_fan_in_config(FanInConfig config);

  // Raw access for the executor, the validator and the renderers.
  const std::vector<Node>& nodes() const { return nodes_; }
  const std::vector<Edge>& edges() const { return edges_; }
  const NodeIndexMap& node_indices() const { return node_indices_; }
  std::size_t node_count() const { return nodes_.size(); }
  std::size_t edge_count() const { return edges_.size(); }
  // The adjacency lists of the node at `index` (which must be a valid position).
  EdgeList outgoing(NodeIndex index) const {
    return EdgeList(&edges_, nodes_[index].first_outgoing, Direction::outgoing);
  }
  EdgeList incoming(NodeIndex index) const {
    return EdgeList(&edges_, nodes_[index].first_incoming, Direction::incoming);
  }

 private:
  DagNodeInfo* find_node(std::string_view name);
  std::vector<std::string> neighbour_names(std::string_view name, Direction direction) const;

  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  NodeIndexMap node_indices_;
  std::vector<agent_proto::LoopConfig> loops_;
  std::map<std::string, FanOutConfig> fan_out_configs_;
  std::map<std::string, FanInConfig> fan_in_configs_;
};

}  // namespace agent_dag::graph
