/*
 * Records what a node's failure or skip means for the rest of the run. `record_failed_state`
 * writes the node's error and companion entries and marks it failed; `record_failure_only` adds
 * the "node_failed" event and journal row; `record_failure` and `record_failure_bare` then hand
 * the node to `skip_downstream`. That walk settles every reachable dependent depth-first, using
 * the scheduler's statuses both to pick each dependent's reason and to avoid settling a node
 * twice.
 */
#include "failure.hpp"

#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/encoding/codec.hpp"

namespace agent_dag::execution {

using agent_proto::Json;
using agent_proto::NodeStatus;
using agent_proto::SkipPolicy;

namespace {

// How a skipped dependent's reason describes its upstream node's state at the moment of the skip.
std::string_view upstream_state_text(NodeStatus status) {
  switch (status) {
    case NodeStatus::failed:
      return "failed";
    case NodeStatus::skipped:
      return "was skipped";
    case NodeStatus::cancelled:
      return "was cancelled";
    case NodeStatus::pending:
    case NodeStatus::running:
    case NodeStatus::completed:
      break;
  }
  // Pending, running and completed upstream states all fall through to this generic wording.
  return "did not produce a result";
}

// True as soon as any one predecessor has completed, whatever the others' states.
bool has_completed_predecessor(const Run& run, NodeId node) {
  for (NodeId predecessor : run.topology->predecessors(node)) {
    if (run.scheduler.status(predecessor) == NodeStatus::completed) return true;
  }
  return false;
}

}  // namespace

// Writes state only, with no event or journal row. "#attempts" and "#partial" are written only
// when there is something to record.
void record_failed_state(Run& run, NodeId node, const agent_proto::FrameworkError& error,
                         std::optional<std::uint32_t> attempts) {
  const std::string& name = run.name(node);
  run.errors.record(node, error);
  run.results.set(companion_key(name, "error"), agent_proto::encoding::to_json(error));
  run.results.set(companion_key(name, "status"), failed_status());
  if (attempts) run.results.set(companion_key(name, "attempts"), Json(*attempts));
  if (error.partial_output) run.results.set(companion_key(name, "partial"), *error.partial_output);
  run.scheduler.mark_failed(node);
}

agent_async::Task<void> record_failure_only(Run& run, NodeId node, agent_proto::FrameworkError error,
                                            std::optional<std::uint32_t> attempts) {
  const std::string& name = run.name(node);
  record_failed_state(run, node, error, attempts);
  DagEvent failed = DagEvent::NodeFailed{name, std::nullopt, error, run.scope_of(node)};
  if (auto full = offer_event(run, std::move(failed))) co_await send_event(run, std::move(*full));
  if (run.journal) {
    journal::NodeJournalEvent row =
        journal::NodeJournalEvent::Failed{name, journal_attempt(run, node, attempts.value_or(1)), std::move(error)};
    co_await journal_node(run, std::move(row));
  }
}

agent_async::Task<void> record_failure(Run& run, NodeId node, agent_proto::FrameworkError error,
                                       std::optional<std::uint32_t> attempts) {
  co_await record_failure_only(run, node, std::move(error), attempts);
  co_await skip_downstream(run, node);
}

agent_async::Task<void> record_failure_bare(Run& run, NodeId node, std::string reason) {
  const std::string& name = run.name(node);
  // Marks the node skipped without writing any result under its name.
  run.scheduler.mark_skipped(node);
  DagEvent skipped = DagEvent::NodeSkipped{name, reason, run.scope_of(node)};
  if (auto full = offer_event(run, std::move(skipped))) co_await send_event(run, std::move(*full));
  if (run.journal) {
    journal::NodeJournalEvent row = journal::NodeJournalEvent::Skipped{name, std::move(reason)};
    co_await journal_node(run, std::move(row));
  }
  co_await skip_downstream(run, node);
}

// One node whose dependents skip propagation is settling: the node and the next successor edge
// to look at.
struct SkipFrame {
  NodeId node;
  std::size_t next = 0;
};

// Example: A fails, B depends on A with policy skip_downstream, and C depends on B. B is skipped
// with "upstream node 'A' failed", then B's frame is pushed and C gets "upstream node 'B' was
// skipped".
agent_async::Task<void> skip_downstream(Run& run, NodeId upstream) {
  // A skipped dependent pushes its own frame, so its subtree is settled before its next sibling.
  std::vector<SkipFrame> stack{SkipFrame{upstream}};
  while (!stack.empty()) {
    SkipFrame& frame = stack.back();
    const auto successors = run.topology->successors(frame.node);
    if (frame.next >= successors.size()) {
      stack.pop_back();
      continue;
    }
    const NodeId from = frame.node;
    // `frame.next` is advanced here, before any push, because `push_back` may move the stack's
    // storage and `frame` is not used after that.
    const NodeId dependent = successors[frame.next++];
    const NodePlan& plan = run.plans[dependent];
    // The recovery check comes before the policy, so a handler for `from` stays pending whatever
    // its skip policy.
    if (plan.has_recovery_for(from)) continue;
    const SkipPolicy policy = plan.info->skip_policy;
    if (policy == SkipPolicy::skip_optional && has_completed_predecessor(run, dependent)) continue;
    // A dependent reached through a second path is already settled, so it is left alone rather
    // than handled twice.
    if (run.scheduler.status(dependent) != NodeStatus::pending) continue;
    const std::string& name = run.name(dependent);
    if (policy == SkipPolicy::use_default) {
      run.scheduler.mark_completed(dependent);
      run.results.set(name, Json());
      DagEvent completed = DagEvent::NodeCompleted{name, std::nullopt, Json(), run.scope_of(dependent)};
      if (auto full = offer_event(run, std::move(completed))) co_await send_event(run, std::move(*full));
      // No frame is pushed here, so the dependents of a defaulted node are not visited.
      continue;
    }
    std::string reason = "upstream node '" + run.name(from) + "' ";
    reason += upstream_state_text(run.scheduler.status(from));
    run.scheduler.mark_skipped(dependent);
    DagEvent skipped = DagEvent::NodeSkipped{name, std::move(reason), run.scope_of(dependent)};
    if (auto full = offer_event(run, std::move(skipped))) co_await send_event(run, std::move(*full));
    stack.push_back(SkipFrame{dependent});
  }
}

}  // namespace agent_dag::execution
