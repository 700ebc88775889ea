#include "completion.hpp"

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/codec/large_frame.hpp"
#include "failure.hpp"
#include "fan_out.hpp"

namespace agent_dag::execution {

using agent_proto::Json;
using agent_proto::NodeStatus;

namespace {

// Stops every loser of the races `winner` just won that still runs as an ordinary dispatch and
// was not stopped before.
agent_async::Task<void> cancel_race_losers_for_winner(Run& run, NodeId winner) {
  for (NodeId loser : run.plans[winner].losers) {
    if (run.cancelled[loser]) continue;
    auto entry = run.in_flight.take_plain(loser);
    if (!entry) continue;
    entry->abort.emit(boost::asio::cancellation_type::terminal);
    if (run.scheduler.status(loser) != NodeStatus::cancelled) run.scheduler.mark_cancelled(loser);
    run.cancelled[loser] = true;
    const std::string& name = run.name(loser);
    run.results.set(companion_key(name, "status"), cancelled_status());
    DagEvent cancelled = DagEvent::NodeCancelled{name, std::nullopt, run.scope_of(loser)};
    if (auto full = offer_event(run, std::move(cancelled))) co_await send_event(run, std::move(*full));
    if (run.journal) {
      journal::NodeJournalEvent row = journal::NodeJournalEvent::Cancelled{name};
      co_await journal_node(run, std::move(row));
    }
  }
}

}  // namespace

agent_async::Task<void> apply_completion(Run& run, CompletionOutcome&& outcome) {
  if (outcome.instance) {
    co_await apply_fan_out_outcome(run, std::move(outcome));
    co_return;
  }
  const NodeId node = outcome.node;
  if (!outcome.result) {
    agent_proto::FrameworkError error = std::move(outcome.result).error();
    co_await record_failure(run, node, std::move(error), outcome.attempts);
    co_return;
  }
  const std::string& name = run.name(node);
  // Stored once, shared: the event and the journal row copy it only when they are made.
  const transform::SharedJson output = std::make_shared<const Json>(std::move(*outcome.result));
  run.results.set(name, output);
  run.results.set(companion_key(name, "status"), completed_status());
  run.results.set(companion_key(name, "attempts"), Json(outcome.attempts));
  run.completed.append(node);
  run.scheduler.mark_completed(node);
  if (wants_events(run)) {
    DagEvent completed = DagEvent::NodeCompleted{name, std::nullopt, *output, run.scope_of(node)};
    if (auto full = offer_event(run, std::move(completed))) co_await send_event(run, std::move(*full));
  }
  if (run.journal) {
    // The row holds a copy of its own; a large output is copied on the preparation pool.
    Json copied;
    if (run.preparation_pool && agent_proto::codec::is_large_value(*output)) {
      std::function<void()> copy = [&copied, &output] { copied = *output; };
      co_await run.preparation_pool->run(std::move(copy));
    } else {
      copied = *output;
    }
    journal::NodeJournalEvent row =
        journal::NodeJournalEvent::Completed{name, journal_attempt(run, node, outcome.attempts), std::move(copied)};
    hold_journal_row(run, std::move(row));
  }
  if (!run.plans[node].losers.empty()) co_await cancel_race_losers_for_winner(run, node);
}

}  // namespace agent_dag::execution
