#pragma once

// The node state table of one workflow run: for every node whether it is pending, running or
// finished (completed, failed, skipped, cancelled), which nodes run now, and how many may run at
// once. It answers the main loop's two questions, which nodes may start now (`ready_nodes`) and
// whether the run is over (`is_complete`), and records every state change the executor makes.
// It decides nothing about workers, inputs or events.
//
// Readiness is kept up to date as nodes change state, so neither question walks the graph: a
// node is ready when it is pending, every predecessor edge comes from a finished node, it is not
// the tail of a loop whose head is not running (the head's loop construct runs the tail), and,
// for the head of a loop, every predecessor edge of its tail that does not come from the head
// comes from a finished node as well (the loop construct starts with all of its inputs settled);
// ready nodes are handed out in topological order. Marks replace the stored state whatever it
// was. The table is a plain structure without a lock: the run's strand owns it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent_dag/execution/run_topology.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/types/run_status.hpp"

namespace agent_dag::execution {

class Scheduler {
 public:
  // The table of a run over `topology`, every node pending and nothing running. Fails with
  // PROTO_MALFORMED_MESSAGE "max_parallel must be >= 1" (details {"field": "max_parallel",
  // "value": 0}, not retryable) when `max_parallel` is 0. The topology is shared, never changed.
  [[nodiscard]] static std::expected<Scheduler, agent_proto::FrameworkError> create(
      std::shared_ptr<const RunTopology> topology, std::uint32_t max_parallel);
  // The table of a run of `graph`: the "max_parallel must be >= 1" error first (whatever the
  // graph), then the DAG_CYCLE_DETECTED error of `topological_order` for a graph with a cycle.
  [[nodiscard]] static std::expected<Scheduler, agent_proto::FrameworkError> create(const graph::DagGraph& graph,
                                                                                   std::uint32_t max_parallel);

  // Up to `max_parallel` minus the number of running nodes ready nodes, in topological order;
  // none when as many nodes run as `max_parallel` allows. A node is listed at most once. Costs
  // O(k log n) for k nodes returned.
  [[nodiscard]] std::vector<NodeId> ready_nodes() const;
  // The same, as names.
  [[nodiscard]] std::vector<std::string> ready_node_names() const;

  // Set the node's state (the running ones also count it as running; the others stop counting
  // it). Cannot fail. The forms taking a name add a name the table does not hold with that
  // state; such a node is never ready but keeps the run from completing while unfinished.
  void mark_running(NodeId id) { set(id, agent_proto::NodeStatus::running); }
  void mark_completed(NodeId id) { set(id, agent_proto::NodeStatus::completed); }
  void mark_failed(NodeId id) { set(id, agent_proto::NodeStatus::failed); }
  void mark_skipped(NodeId id) { set(id, agent_proto::NodeStatus::skipped); }
  void mark_cancelled(NodeId id) { set(id, agent_proto::NodeStatus::cancelled); }
  void mark(std::string_view name, agent_proto::NodeStatus status);

  // The node's state; none for a name the table does not hold.
  [[nodiscard]] agent_proto::NodeStatus status(NodeId id) const { return states_[id]; }
  [[nodiscard]] std::optional<agent_proto::NodeStatus> status(std::string_view name) const;

  // True when no node is pending or running (also for an empty table). O(1).
  [[nodiscard]] bool is_complete() const noexcept { return unfinished_ == 0; }
  // The number of nodes in state running.
  [[nodiscard]] std::size_t running_count() const noexcept { return running_; }
  [[nodiscard]] std::uint32_t max_parallel() const noexcept { return max_parallel_; }

  // The names of the nodes in `status`, in ascending byte order.
  [[nodiscard]] std::vector<std::string> names_in(agent_proto::NodeStatus status) const;

  [[nodiscard]] const RunTopology& topology() const noexcept { return *topology_; }
  [[nodiscard]] const std::shared_ptr<const RunTopology>& topology_ptr() const noexcept { return topology_; }

 private:
  Scheduler(std::shared_ptr<const RunTopology> topology, std::uint32_t max_parallel);

  void set(NodeId id, agent_proto::NodeStatus status);
  // Puts the node into the ready set, or takes it out, as its present state says.
  void refresh(NodeId id);
  [[nodiscard]] bool is_ready(NodeId id) const;

  std::shared_ptr<const RunTopology> topology_;
  std::uint32_t max_parallel_;
  std::vector<agent_proto::NodeStatus> states_;
  // Per node: the number of its predecessor edges whose source is not finished.
  std::vector<std::uint32_t> waiting_on_;
  // The ranks in topological order of the ready nodes.
  std::set<std::uint32_t> ready_;
  // Names marked that are no node of the topology; made when the first is.
  std::unique_ptr<std::unordered_map<std::string, agent_proto::NodeStatus>> others_;
  std::size_t running_ = 0;
  std::size_t unfinished_ = 0;
};

// True for completed, failed, skipped and cancelled.
[[nodiscard]] constexpr bool is_finished(agent_proto::NodeStatus status) noexcept {
  return status != agent_proto::NodeStatus::pending && status != agent_proto::NodeStatus::running;
}

}  // namespace agent_dag::execution
