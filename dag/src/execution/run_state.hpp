#pragma once

// The state of one running workflow: what is fixed for the run (graph, topology, node plans,
// input, run id, event sender, journal, worker invoker) and what the run changes (node results,
// node errors, node states, fan-out states, in-flight dispatches, completed and cancelled nodes). It lives on the
// run's strand and is touched only there: the main loop, completion handling, failure recording
// and the dispatch tasks all run on that strand, so no lock guards it. Shared by the main loop
// and the dispatch tasks, which may outlive the call that started the run.
//
// Also here: the three ways a step reaches outside the run (sending an event, writing a journal
// row, reading a node's scope).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/notify.hpp"
#include "agent_async/task.hpp"
#include "agent_async/wake_signal.hpp"
#include "agent_dag/execution/dag_executor.hpp"
#include "agent_dag/execution/run_topology.hpp"
#include "agent_dag/execution/scheduler.hpp"
#include "agent_dag/transform/node_results.hpp"
#include "agent_log/span.hpp"
#include "fan_out_state.hpp"
#include "in_flight_list.hpp"
#include "node_plan.hpp"

namespace agent_dag::execution {

// The errors of failed nodes, remembering which node failed first. Holds nothing but a pointer
// until the first failure.
class NodeErrors {
 public:
  using Map = std::unordered_map<NodeId, agent_proto::FrameworkError>;

  // Records `error` for `node`, replacing an earlier one (which keeps its place in the order).
  void record(NodeId node, agent_proto::FrameworkError error);
  [[nodiscard]] bool contains(NodeId node) const { return recorded_ && recorded_->errors.contains(node); }
  [[nodiscard]] bool empty() const noexcept { return !recorded_; }
  // The error of the node that failed first; only when not empty.
  [[nodiscard]] const agent_proto::FrameworkError& first() const {
    return recorded_->errors.at(recorded_->order.front());
  }
  [[nodiscard]] const Map& all() const noexcept;

 private:
  struct Recorded {
    Map errors;
    std::vector<NodeId> order;
  };
  std::unique_ptr<Recorded> recorded_;
};

// The nodes whose ordinary success was applied, in that order (seeded nodes first); race
// resolution takes the earliest candidate.
class CompletedOrder {
 public:
  explicit CompletedOrder(std::size_t nodes) : place_(nodes, kNone) {}
  void append(NodeId node) {
    if (place_[node] == kNone) place_[node] = next_++;
  }
  // The node's place in the order, or none.
  [[nodiscard]] std::optional<std::uint64_t> place(NodeId node) const {
    if (place_[node] == kNone) return std::nullopt;
    return place_[node];
  }

 private:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  std::vector<std::uint64_t> place_;
  std::uint64_t next_ = 0;
};

// What the earlier executions of a resumed run left to this one.
struct ResumeSeeds {
  // The attempt counts as given (names that are no node included).
  std::map<std::string, std::uint32_t> attempt_counts;
  // Per node, the attempts the earlier executions made (0 for a node without a count); the
  // journal numbers this run's attempts after them.
  std::vector<std::uint32_t> attempts;
  // Per node, whether its output was seeded.
  std::vector<bool> seeded;
};

// The target of the executor's log events and spans.
inline constexpr std::string_view kLogTarget = "agent_dag::execution";

// The "{node}#status" values, made once and shared by every node that takes one, in every run.
[[nodiscard]] const transform::SharedJson& completed_status();
[[nodiscard]] const transform::SharedJson& failed_status();
[[nodiscard]] const transform::SharedJson& cancelled_status();

struct Run : std::enable_shared_from_this<Run> {
  // `shared` holds the topology of `scheduler` and the plans of the graph's nodes. The run takes
  // from `executor` what it needs to be driven and settled, but for the seeded outputs, which the
  // executor enters itself; its strand is bound when it starts.
  Run(const DagExecutor& executor, std::shared_ptr<const graph::DagGraph> graph, std::shared_ptr<const RunPlans> shared,
      Scheduler scheduler, std::shared_ptr<const WorkerInvoker> invoker);

  // Binds the run to `executor`, the strand it runs on from now on. Once, before anything else
  // runs on it.
  void bind_strand(const boost::asio::any_io_executor& executor);

  // ---- Fixed for the run.
  std::shared_ptr<const graph::DagGraph> graph;
  std::shared_ptr<const RunTopology> topology;
  // The topology and plans every run of the graph shares; `plans` are its node plans, by id.
  std::shared_ptr<const RunPlans> shared_plans;
  const std::vector<NodePlan>& plans;
  std::shared_ptr<const agent_proto::Json> input;
  std::string run_id;
  DagEventSender events;
  std::shared_ptr<journal::RunJournal> journal;
  std::shared_ptr<const WorkerInvoker> invoker;
  // Starts the calls that need no task of their own; none: every call is the invoker's.
  std::shared_ptr<const WorkerCaller> worker_caller;
  // What earlier executions of a resumed run left; none for a run that is not resumed, or resumed
  // without seeds.
  std::unique_ptr<const ResumeSeeds> seeds;
  // What ends the run from outside (none: nothing) and what settling it reads.
  std::optional<std::uint64_t> timeout_ms;
  std::shared_ptr<agent_async::Notify> cancel_token;
  CostSource cost_source;
  bool was_resumed = false;
  // Where a node's input is assembled when what it is made of is large (none: on the strand).
  std::shared_ptr<agent_async::BlockingPool> preparation_pool;
  // The run's strand: the main loop, the dispatch tasks and the worker calls run on it.
  boost::asio::any_io_executor strand;
  // The run's span ("run"), open from the run's preparation until it has settled; the spans of
  // its worker calls open under it.
  agent_log::Span span;

  // ---- Changed by the run, on its strand only.
  transform::NodeResults results;
  NodeErrors errors;
  Scheduler scheduler;
  // The fan-out nodes that started instances, from their start to the end of the run; made when
  // the first starts (`fan_out_states`).
  std::unique_ptr<std::unordered_map<NodeId, FanOutState>> fan_outs;
  InFlightList in_flight;
  CompletedOrder completed;
  std::vector<bool> cancelled;
  // The main loop sleeps on it when it waits for dispatches; a finishing dispatch rings it, which
  // resumes the loop right there, on the strand, with no post and no system call (the time limit
  // and the cancellation stop the sleep through the loop's cancellation slot). Made with the
  // strand.
  std::optional<agent_async::WakeSignal> wake;
  bool sleeping = false;
  // Why the run was stopped (the time limit, "timeout", or the cancellation, "user_cancelled"),
  // once it was and before the main loop ended by itself; the first reason wins. A text of the
  // program's own, which outlives the run.
  std::optional<std::string_view> stop_reason;
  // Emitted (terminal) to stop the main loop wherever it waits; its task's slot belongs to it.
  boost::asio::cancellation_signal stop;
  // Set when the main loop has returned, however: a stop after that changes nothing.
  bool main_loop_ended = false;
  // Journal rows of completed nodes not yet handed to the journal (`hold_journal_row`): they go
  // with the run's next journal row, or before the main loop waits, whichever comes first.
  std::vector<journal::NodeJournalEvent> held_rows;
  // Set once the receiver of the run's events has been found gone (it never comes back).
  bool events_gone = false;
  // What the run settled into, once it has.
  std::unique_ptr<DagResult> result;
  // Set at settling when the run's input or results are large and it has a preparation pool: its
  // answer is made, and its values freed, on the pool.
  bool large_values = false;

  [[nodiscard]] const std::string& name(NodeId node) const { return topology->name(node); }
  // The fan-out states, made now when they are not yet.
  std::unordered_map<NodeId, FanOutState>& fan_out_states() {
    if (!fan_outs) fan_outs = std::make_unique<std::unordered_map<NodeId, FanOutState>>();
    return *fan_outs;
  }
  [[nodiscard]] const graph::DagNodeInfo& node(NodeId id) const { return *plans[id].info; }
  // The node's scope, as events carry it.
  [[nodiscard]] const std::optional<Scope>& scope_of(NodeId node) const { return plans[node].info->scope; }
  // Wakes the main loop when it sleeps.
  void wake_main_loop() {
    if (sleeping) wake->ring();
  }
  // Stops the main loop for `reason` where it waits, unless it was stopped already or has ended.
  // On the run's strand.
  void stop_main_loop(std::string_view reason) {
    if (stop_reason || main_loop_ended) return;
    stop_reason = reason;
    stop.emit(boost::asio::cancellation_type::terminal);
  }
};

// False once the receiver of the run's events has gone: a step on a hot path then builds no
// event at all (an event sent after that is dropped anyway). On the run's strand.
[[nodiscard]] bool wants_events(Run& run);

// Queues `event` when the run's queue has room now (or drops it when the receiver is gone) and
// gives nothing back; gives the event back when the queue is full, for `send_event`. Sending
// through this first keeps the common case free of a coroutine.
[[nodiscard]] std::optional<DagEvent> offer_event(Run& run, DagEvent event);
// Sends `event` on the run's queue, waiting for room; dropped when the receiver is gone.
agent_async::Task<void> send_event(Run& run, DagEvent event);
// Hands `event` to the run journal and waits for it, together with the rows the run holds back
// (before it, in one `record_node_events` call); nothing without a journal (callers on hot paths
// test `run.journal` first, to build no row).
agent_async::Task<void> journal_node(Run& run, journal::NodeJournalEvent event);
// Holds back the row of a completed node: it goes to the journal with the run's next row (the
// dispatch of the node that follows, most often, so that both share one write) or, when the
// main loop is about to wait with no such row, before it waits. Nothing is written, and nothing
// leaves the runtime, between the completion and that write. Nothing without a journal.
void hold_journal_row(Run& run, journal::NodeJournalEvent event);
// Hands the rows held back to the journal and waits for it; nothing when none are held.
agent_async::Task<void> flush_held_rows(Run& run);
// Hands the run-level `event` to the run journal and waits for it, after the rows held back;
// nothing without a journal.
agent_async::Task<void> journal_run(Run& run, const DagEvent& event);

// The attempt number that a journal row gives the `attempt`-th attempt of `node` in this run:
// `attempt` after the node's seeded attempts, saturating at the largest 32-bit count.
[[nodiscard]] std::uint32_t journal_attempt(const Run& run, NodeId node, std::uint32_t attempt);

// The key of a node's companion entry: the node name, "#" and `suffix`.
[[nodiscard]] std::string companion_key(const std::string& node, std::string_view suffix);

}  // namespace agent_dag::execution
