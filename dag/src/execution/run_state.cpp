/*
 * Implements the out-of-line parts of a run's state: the shared "#status" values, node error
 * recording, building a `Run` from its executor (with resume seeds indexed by node id), and the
 * helpers that send events and write journal rows. An event is first offered without waiting
 * (`offer_event`); only when the queue is full does the caller fall back to the `send_event`
 * coroutine. Journal rows of completed nodes are held in `held_rows` and go out in one batch with
 * the next node row, before a run-level row, or through `flush_held_rows`. Every helper reads and
 * writes `Run` fields with no lock, so each is called on the run's strand.
 */
#include "run_state.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace agent_dag::execution {

namespace {

// The "{node}#status" values: immutable, made once and shared by every run.
struct StatusValues {
  transform::SharedJson completed = std::make_shared<const agent_proto::Json>("completed");
  transform::SharedJson failed = std::make_shared<const agent_proto::Json>("failed");
  transform::SharedJson cancelled = std::make_shared<const agent_proto::Json>("cancelled");
};

// A function-local static is built on the first call only, even when first calls race, so every
// run and node shares the same three pointers and no status value is allocated per node.
const StatusValues& status_values() {
  static const StatusValues values;
  return values;
}

}  // namespace

const transform::SharedJson& completed_status() { return status_values().completed; }
const transform::SharedJson& failed_status() { return status_values().failed; }
const transform::SharedJson& cancelled_status() { return status_values().cancelled; }

void NodeErrors::record(NodeId node, agent_proto::FrameworkError error) {
  // `empty()` relies on this: the pointer becomes non-null only here, right before an insertion,
  // so a non-null pointer always holds at least one error.
  if (!recorded_) recorded_ = std::make_unique<Recorded>();
  const auto [entry, added] = recorded_->errors.insert_or_assign(node, std::move(error));
  // Only a first insertion extends `order`. Example: record(3,a), record(5,b), record(3,c) leaves
  // order [3,5], and `first()` gives c, node 3's latest error.
  if (added) recorded_->order.push_back(node);
}

const NodeErrors::Map& NodeErrors::all() const noexcept {
  // A shared empty map lets `all()` return a reference before any error is recorded.
  static const Map kNone;
  return recorded_ ? recorded_->errors : kNone;
}

Run::Run(const DagExecutor& executor, std::shared_ptr<const graph::DagGraph> run_graph,
         std::shared_ptr<const RunPlans> shared, Scheduler run_scheduler,
         std::shared_ptr<const WorkerInvoker> run_invoker)
    : graph(std::move(run_graph)),
      topology(run_scheduler.topology_ptr()),
      shared_plans(std::move(shared)),
      plans(shared_plans->plans),
      input(executor.input_),
      run_id(executor.dag_id),
      events(executor.events_),
      journal(executor.journal_),
      invoker(std::move(run_invoker)),
      worker_caller(executor.worker_caller_),
      timeout_ms(executor.dag_timeout_ms),
      cancel_token(executor.cancel_token_),
      cost_source(executor.cost_source_),
      was_resumed(executor.was_resumed_),
      preparation_pool(executor.preparation_pool_),
      scheduler(std::move(run_scheduler)),
      completed(topology->size()),
      cancelled(topology->size(), false) {
  // With neither attempt counts nor seeded results, `seeds` stays null, and `journal_attempt` then
  // counts 0 seeded attempts for every node.
  if (executor.seeded_attempt_counts_.empty() && executor.seeded_results_.empty()) return;
  auto resumed = std::make_unique<ResumeSeeds>();
  resumed->attempt_counts = executor.seeded_attempt_counts_;
  // Both vectors are sized to the topology so they can be indexed directly by NodeId.
  resumed->attempts.assign(topology->size(), 0);
  resumed->seeded.assign(topology->size(), false);
  // A seeded name that is no node of the graph has nothing to number.
  for (const auto& [name, count] : resumed->attempt_counts) {
    if (const auto node = topology->find(name)) resumed->attempts[*node] = count;
  }
  // Only marks which nodes had an output seeded; the values themselves are not copied here.
  for (const auto& [name, value] : executor.seeded_results_) {
    if (const auto node = topology->find(name)) resumed->seeded[*node] = true;
  }
  seeds = std::move(resumed);
}

void Run::bind_strand(const boost::asio::any_io_executor& executor) {
  // `wake` is made from the strand, so the strand must be assigned first; `wake_main_loop`
  // dereferences `wake` and so needs this call to have run.
  strand = executor;
  wake.emplace(strand);
}

bool wants_events(Run& run) {
  // The flag is sticky: once the queue is seen closed, later calls skip the `is_closed` query.
  if (!run.events_gone && run.events.is_closed()) run.events_gone = true;
  return !run.events_gone;
}

std::optional<DagEvent> offer_event(Run& run, DagEvent event) {
  if (run.events_gone) return std::nullopt;
  auto offered = run.events.try_send(std::move(event));
  // Queued right away: nothing to hand back.
  if (offered) return std::nullopt;
  if (offered.error().first == agent_async::QueueSendError::closed) {
    run.events_gone = true;
    return std::nullopt;
  }
  // Any send error other than `closed` hands the event back so the caller can `co_await
  // send_event` with it.
  return std::move(offered.error().second);
}

agent_async::Task<void> send_event(Run& run, DagEvent event) {
  // The queue is full, and the wait for room may be long: rows held back go first.
  co_await flush_held_rows(run);
  // A receiver that is gone drops the event; the run goes on as if it had been delivered.
  const bool delivered = co_await run.events.send(std::move(event));
  static_cast<void>(delivered);
}

agent_async::Task<void> journal_node(Run& run, journal::NodeJournalEvent event) {
  if (!run.journal) co_return;
  if (run.held_rows.empty()) {
    co_await run.journal->record_node_event(std::move(event));
    co_return;
  }
  // `held_rows` is emptied before the suspension, so rows held while this write waits land in a
  // fresh vector and are not written twice; the held rows go before `event`, in completion order.
  std::vector<journal::NodeJournalEvent> rows = std::exchange(run.held_rows, {});
  rows.push_back(std::move(event));
  co_await run.journal->record_node_events(std::move(rows));
}

void hold_journal_row(Run& run, journal::NodeJournalEvent event) {
  // Without a journal the row is discarded, so `held_rows` never grows.
  if (run.journal) run.held_rows.push_back(std::move(event));
}

agent_async::Task<void> flush_held_rows(Run& run) {
  if (!run.journal || run.held_rows.empty()) co_return;
  std::vector<journal::NodeJournalEvent> rows = std::exchange(run.held_rows, {});
  co_await run.journal->record_node_events(std::move(rows));
}

agent_async::Task<void> journal_run(Run& run, const DagEvent& event) {
  if (!run.journal) co_return;
  // Flushing first keeps the node rows ahead of the run-level row in the journal.
  co_await flush_held_rows(run);
  co_await run.journal->record_run_event(event);
}

std::uint32_t journal_attempt(const Run& run, NodeId node, std::uint32_t attempt) {
  const std::uint64_t seeded = run.seeds ? run.seeds->attempts[node] : 0;
  // Summed in 64 bits so it cannot wrap. Example: seeded 4, attempt 2 gives 6; seeded 4294967295,
  // attempt 1 clamps to 4294967295.
  const std::uint64_t total = seeded + attempt;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
}

std::string companion_key(const std::string& node, std::string_view suffix) {
  std::string key;
  // Reserves the exact size: node "fetch" with suffix "status" gives "fetch#status", 12
  // characters.
  key.reserve(node.size() + 1 + suffix.size());
  key.append(node).append(1, '#').append(suffix);
  return key;
}

}  // namespace agent_dag::execution
