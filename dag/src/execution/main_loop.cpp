#include "main_loop.hpp"

#include <algorithm>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent_async/wake_signal_impl.hpp"
#include "agent_dag/condition/evaluator.hpp"
#include "agent_log/dispatch.hpp"
#include "completion.hpp"
#include "dispatch.hpp"
#include "failure.hpp"
#include "fan_out.hpp"
#include "input_validation.hpp"
#include "loop_runner.hpp"
#include "race.hpp"

namespace agent_dag::execution {

namespace asio = boost::asio;

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::NodeStatus;

namespace {

constexpr std::string_view kMainLoopLogTarget = "agent_dag::execution";

// The on_failure()-only rule: a node whose every binding reads a failure record runs only when
// one of the nodes it reads has failed.
bool is_unneeded_recovery(const Run& run, const NodePlan& plan) {
  if (!plan.only_on_failure) return false;
  return std::none_of(plan.on_failure_agents.begin(), plan.on_failure_agents.end(), [&run](const std::string& agent) {
    const auto id = run.topology->find(agent);
    return id && run.errors.contains(*id);
  });
}

// Handles one ready node that is no loop member (or a loop head whose loop cannot run), from
// marking it running to starting its dispatch.
agent_async::Task<void> dispatch_node(Run& run, NodeId node) {
  run.scheduler.mark_running(node);
  const NodePlan& plan = run.plans[node];
  const std::string& name = run.name(node);
  if (is_unneeded_recovery(run, plan)) {
    run.scheduler.mark_skipped(node);
    DagEvent skipped = DagEvent::NodeSkipped{
        name, "every binding is an on_failure() handler but no referenced upstream node failed", run.scope_of(node)};
    if (auto full = offer_event(run, std::move(skipped))) co_await send_event(run, std::move(*full));
    co_return;
  }
  if (const auto& condition = plan.info->condition) {
    const auto holds = condition::evaluate(*condition, run.results, *run.input);
    if (!holds) {
      agent_log::warn(kMainLoopLogTarget, "Condition evaluation failed, proceeding",
                      {{"node", name}, {"error", holds.error().text()}});
    } else if (!*holds) {
      run.scheduler.mark_skipped(node);
      DagEvent skipped =
          DagEvent::NodeSkipped{name, "condition '" + *condition + "' evaluated to false", run.scope_of(node)};
      if (auto full = offer_event(run, std::move(skipped))) co_await send_event(run, std::move(*full));
      co_await skip_downstream(run, node);
      co_return;
    }
  }
  auto races = resolve_race_winners(run, node);
  if (!races) {
    FrameworkError error = std::move(races).error();
    co_await record_failure(run, node, std::move(error), std::nullopt);
    co_return;
  }
  if (plan.each) {
    co_await dispatch_fan_out(run, node);
    co_return;
  }
  // A node whose input is made of large values has it assembled (and copied for its journal
  // row) on the preparation pool, from a snapshot of the results: the run's strand shares its
  // thread with every other run and connection.
  const transform::NodeResults snapshot = run.results;
  std::expected<Json, FrameworkError> input;
  std::optional<Json> journalled;
  const auto assemble = [&run, node, &snapshot, &races, &input, &journalled] {
    input = assemble_from(run, node, snapshot, std::nullopt, nullptr);
    if (!input) return;
    if (input->is_object()) {
      for (auto& [field, winner] : *races) (*input)[field] = std::move(winner);
    }
    if (run.journal) journalled = *input;
  };
  if (run.preparation_pool && has_large_sources(run, node, snapshot)) {
    co_await run.preparation_pool->run(assemble);
  } else {
    assemble();
  }
  if (!input) {
    FrameworkError error = std::move(input).error();
    co_await record_failure(run, node, std::move(error), std::nullopt);
    co_return;
  }
  if (wants_events(run)) {
    DagEvent started = DagEvent::NodeStarted{name, std::nullopt, run.scope_of(node)};
    if (auto full = offer_event(run, std::move(started))) co_await send_event(run, std::move(*full));
  }
  if (run.journal) {
    journal::NodeJournalEvent row =
        journal::NodeJournalEvent::Dispatched{name, journal_attempt(run, node, 1), std::move(*journalled)};
    co_await journal_node(run, std::move(row));
  }
  spawn_worker(run, node, std::nullopt, std::move(*input));
}

// Starts the loop construct headed by `head` and waits for its end. A tail that is settled
// already (skipped or completed by the settling of a failed predecessor) cannot run in a loop: the
// head then runs as an ordinary node.
agent_async::Task<void> start_loop(Run& run, NodeId head) {
  const LoopRole& role = run.topology->loop_role(head);
  if (role.partner && *role.partner != head && run.scheduler.status(*role.partner) != NodeStatus::pending) {
    co_await dispatch_node(run, head);
    co_return;
  }
  run.scheduler.mark_running(head);
  if (role.partner) run.scheduler.mark_running(*role.partner);
  co_await dispatch_loop(run, role.loop);
}

// Fails every node still pending or running, in topological order; for a loop that ended with
// nothing in flight and nothing ready.
agent_async::Task<void> fail_unsettled(Run& run) {
  std::vector<NodeId> unsettled;
  for (NodeId node : run.topology->order()) {
    if (!is_finished(run.scheduler.status(node))) unsettled.push_back(node);
  }
  for (NodeId node : unsettled) {
    FrameworkError unscheduled(FrameworkErrorCode::DagValidationFailed,
                               "Node '" + run.name(node) + "' could not be scheduled (predecessors never settled)");
    co_await record_failure_only(run, node, std::move(unscheduled), std::nullopt);
  }
}

}  // namespace

// Named rather than anonymous: the main loop's frame holds these types.
namespace main_loop_parts {

// What the main loop does after a pass.
enum class PassEnd : std::uint8_t { again, sleep, done };

// One pass of the main loop: applies the dispatches that finished, ends the run when nothing is
// left to do, or handles the nodes that are ready. Its own coroutine, so that what a pass holds is
// not kept while the loop sleeps.
agent_async::Task<PassEnd> main_loop_pass(Run& run) {
  std::vector<CompletionOutcome> outcomes = run.in_flight.drain();
  for (CompletionOutcome& outcome : outcomes) co_await apply_completion(run, std::move(outcome));
  if (run.scheduler.is_complete()) co_return PassEnd::done;
  const std::vector<NodeId> ready = run.scheduler.ready_nodes();
  if (ready.empty()) {
    if (run.in_flight.size() == 0) {
      if (run.errors.empty()) co_await fail_unsettled(run);
      co_return PassEnd::done;
    }
    // A dispatch that finished since the drain is applied at once, without sleeping.
    if (!run.in_flight.has_finished()) {
      // Rows held back go to the journal before the loop waits, however long that is.
      co_await flush_held_rows(run);
    }
    co_return run.in_flight.has_finished() ? PassEnd::again : PassEnd::sleep;
  }
  for (NodeId node : ready) {
    // A node the list returned stays pending until it is handled here; the check keeps a node
    // from being started twice should an earlier node of the same list have settled it.
    if (run.scheduler.status(node) != NodeStatus::pending) continue;
    // A loop construct runs from its head; a tail is run by its loop's head.
    const LoopRole::Kind role = run.topology->loop_role(node).kind;
    if (role == LoopRole::Kind::head) {
      // A loop runs its members' calls inline, for as long as they take: rows held back go first.
      co_await flush_held_rows(run);
      co_await start_loop(run, node);
    } else if (role == LoopRole::Kind::none) {
      co_await dispatch_node(run, node);
    }
  }
  co_return PassEnd::again;
}

}  // namespace main_loop_parts

using main_loop_parts::PassEnd;

// Marks the main loop ended when it returns, however it returns.
struct MainLoopEnd {
  explicit MainLoopEnd(Run& ended) : run(ended) {}
  MainLoopEnd(const MainLoopEnd&) = delete;
  MainLoopEnd& operator=(const MainLoopEnd&) = delete;
  ~MainLoopEnd() { run.main_loop_ended = true; }

  Run& run;
};

agent_async::Task<void> run_main_loop(std::shared_ptr<Run> run) {
  const MainLoopEnd end{*run};
  for (;;) {
    const PassEnd pass = co_await main_loop_parts::main_loop_pass(*run);
    if (pass == PassEnd::done) co_return;
    if (pass == PassEnd::again) continue;
    // The loop sleeps until a finishing dispatch wakes it, or the run's time limit or its
    // cancellation stops it here. Nothing else changes what the loop reads while it sleeps, so a
    // sleep arms no timer, and this frame is all the loop keeps meanwhile.
    run->sleeping = true;
    auto [woken] = co_await run->wake->async_wait(asio::as_tuple(asio::deferred));
    run->sleeping = false;
    static_cast<void>(woken);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace agent_dag::execution
