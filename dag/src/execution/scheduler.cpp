/*
 * Tracks each node's status during a run and which nodes may start now. `waiting_on_` counts each
 * node's unfinished predecessor edges, `ready_` holds the topological ranks of nodes ready now,
 * and `running_` and `unfinished_` count nodes. `set` keeps these in step and re-checks readiness
 * of the node, its successors and its loop partners; `ready_nodes` hands out ready nodes in rank
 * order, up to the free parallel slots. Names outside the topology are kept in `others_`: they
 * count as running or unfinished but never make any node ready.
 */
#include "agent_dag/execution/scheduler.hpp"

#include <algorithm>
#include <memory>

namespace agent_dag::execution {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::NodeStatus;

std::expected<Scheduler, FrameworkError> Scheduler::create(std::shared_ptr<const RunTopology> topology,
                                                           std::uint32_t max_parallel) {
  if (max_parallel == 0) {
    Json details = Json::object();
    details["field"] = "max_parallel";
    details["value"] = 0;
    return std::unexpected(
        FrameworkError(FrameworkErrorCode::ProtoMalformedMessage, "max_parallel must be >= 1").with_details(details));
  }
  return Scheduler(std::move(topology), max_parallel);
}

std::expected<Scheduler, FrameworkError> Scheduler::create(const graph::DagGraph& graph, std::uint32_t max_parallel) {
  // Reuses the other overload's zero check with a null topology so both report the same error;
  // that overload returns before the pointer would be used.
  if (max_parallel == 0) return create(std::shared_ptr<const RunTopology>(), 0);
  auto topology = RunTopology::from_graph(graph);
  if (!topology) return std::unexpected(std::move(topology).error());
  return create(std::move(*topology), max_parallel);
}

Scheduler::Scheduler(std::shared_ptr<const RunTopology> topology, std::uint32_t max_parallel)
    : topology_(std::move(topology)),
      max_parallel_(max_parallel),
      states_(topology_->size(), NodeStatus::pending),
      waiting_on_(topology_->size(), 0),
      unfinished_(topology_->size()) {
  // Every count is set before any `refresh`, because a head's readiness reads its tail's count.
  for (NodeId id = 0; id < topology_->size(); ++id) {
    waiting_on_[id] = static_cast<std::uint32_t>(topology_->predecessors(id).size());
  }
  for (NodeId id = 0; id < topology_->size(); ++id) refresh(id);
}

bool Scheduler::is_ready(NodeId id) const {
  // A node without a rank never becomes ready.
  if (states_[id] != NodeStatus::pending || waiting_on_[id] != 0 || !topology_->rank(id)) return false;
  const LoopRole& role = topology_->loop_role(id);
  if (role.kind == LoopRole::Kind::tail) {
    return role.partner && states_[*role.partner] == NodeStatus::running;
  }
  // The head is pending, so every edge from it to its tail still counts as waiting.
  if (role.kind == LoopRole::Kind::head && role.partner && *role.partner != id) {
    // Example: the tail's predecessors are [head, head, x], so edges_to_tail is 2; the tail waits
    // on 3 until x finishes, then 2 ≤ 2 makes the head ready.
    return waiting_on_[*role.partner] <= topology_->edges_to_tail(id);
  }
  return true;
}

void Scheduler::refresh(NodeId id) {
  const auto rank = topology_->rank(id);
  if (!rank) return;
  if (is_ready(id)) {
    // Keyed by rank, so walking `ready_` yields topological order; insert and erase repeat without
    // effect.
    ready_.insert(*rank);
  } else {
    ready_.erase(*rank);
  }
}

void Scheduler::set(NodeId id, NodeStatus status) {
  const NodeStatus before = states_[id];
  states_[id] = status;
  // Re-setting a running node to running decrements and increments, so `running_` stays the same.
  if (before == NodeStatus::running) --running_;
  if (status == NodeStatus::running) ++running_;
  const bool was_finished = is_finished(before);
  const bool now_finished = is_finished(status);
  // Only crossing between finished and unfinished touches successor counts, so re-marking a
  // finished node with another finished status does not decrement twice. A successor's heads are
  // refreshed because a head's readiness reads its tail's count.
  if (was_finished != now_finished) {
    if (now_finished) {
      --unfinished_;
    } else {
      ++unfinished_;
    }
    for (NodeId successor : topology_->successors(id)) {
      if (now_finished) {
        --waiting_on_[successor];
      } else {
        ++waiting_on_[successor];
      }
      refresh(successor);
      for (NodeId head : topology_->heads_of_tail(successor)) refresh(head);
    }
  }
  refresh(id);
  // A tail is ready only while its head runs, so a head's change re-checks its tails.
  for (NodeId tail : topology_->tails_of_head(id)) refresh(tail);
}

void Scheduler::mark(std::string_view name, NodeStatus status) {
  if (const auto id = topology_->find(name)) {
    set(*id, status);
    return;
  }
  if (!others_) others_ = std::make_unique<std::unordered_map<std::string, NodeStatus>>();
  auto [entry, inserted] = others_->try_emplace(std::string(name), status);
  // A new name is treated as coming from `completed`, so the counters change as for a completed
  // node taking the new status.
  const NodeStatus before = inserted ? NodeStatus::completed : entry->second;
  entry->second = status;
  if (!inserted && before == NodeStatus::running) --running_;
  if (status == NodeStatus::running) ++running_;
  if (!is_finished(before)) --unfinished_;
  if (!is_finished(status)) ++unfinished_;
}

std::optional<NodeStatus> Scheduler::status(std::string_view name) const {
  // A topology name is answered from `states_` and never from `others_`.
  if (const auto id = topology_->find(name)) return states_[*id];
  if (!others_) return std::nullopt;
  const auto found = others_->find(std::string(name));
  if (found == others_->end()) return std::nullopt;
  return found->second;
}

std::vector<NodeId> Scheduler::ready_nodes() const {
  std::vector<NodeId> out;
  // This test also keeps `max_parallel_ - running_` from wrapping. Example: max 4, running 1 gives
  // at most 3 nodes, lowest ranks first.
  if (running_ >= max_parallel_) return out;
  const std::size_t limit = max_parallel_ - running_;
  for (auto rank = ready_.begin(); rank != ready_.end() && out.size() < limit; ++rank) {
    out.push_back(topology_->order()[*rank]);
  }
  return out;
}

std::vector<std::string> Scheduler::ready_node_names() const {
  std::vector<std::string> out;
  for (NodeId id : ready_nodes()) out.push_back(topology_->name(id));
  return out;
}

std::vector<std::string> Scheduler::names_in(NodeStatus status) const {
  std::vector<std::string> out;
  for (NodeId id = 0; id < states_.size(); ++id) {
    if (states_[id] == status) out.push_back(topology_->name(id));
  }
  if (others_) {
    for (const auto& [name, state] : *others_) {
      if (state == status) out.push_back(name);
    }
  }
  // Sorted so the output does not depend on id or hash order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace agent_dag::execution
