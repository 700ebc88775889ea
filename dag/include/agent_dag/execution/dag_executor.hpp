#pragma once

// The executor of one workflow run: it takes one graph, its input and the sending end of the
// run's event queue, is configured with builder calls (journal, cost source, cancellation
// signal, seeds of a resumed run) and direct assignments (run id, time limit, idle tick), and is
// run once by `execute`, which validates the graph, drives the nodes to their ends under the
// parallelism limit, the run's time limit and its cancellation signal, reports every transition
// as a `DagEvent` and returns the `DagResult`.
//
// A run is one coroutine on a strand of its own: every change to the run's state (node results,
// errors, node states, the in-flight dispatches) happens there, so no lock is taken. Each node
// dispatch is a task of its own on that strand, which records its outcome there and wakes the
// main loop; the worker call it makes runs on the same strand, awaited by the dispatch (or, with a
// per-node time limit, as a task of its own that a time-out leaves behind). Worker calls of one
// run therefore interleave at their waits rather than run in parallel; a worker that computes at
// length should hand that work to a thread pool. The executor does not enforce the budget limit
// it keeps, and it never talks to extensions itself.
//
// Journal rows go to the journal in the order of the run's transitions, each awaited. The row of
// a completed node is held back until the run's next row, and the two are handed over together
// (`RunJournal::record_node_events`), so that a chain writes the completion of one node and the
// dispatch of the next at once; when no row follows in the same pass of the main loop, the held
// rows go before the loop waits (for a dispatch, for room in the event queue, or for a loop's
// calls), and before the run's closing row. So every row is written before the next worker call
// leaves the runtime and before the run's result does.
//
// When the installed log subscriber takes them (target "agent_dag::execution", level INFO), a
// run is the span "run" {dag_id, durable (a journal is attached), resumed} under `parent_span`,
// from its preparation to its settling, and each worker call of a node is the span "node" {node
// (a fan-out instance's label for an instance), worker, attempt (numbered as the journal numbers
// it)} under the run's span, from the call's start to its end.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/bounded_queue.hpp"
#include "agent_async/notify.hpp"
#include "agent_async/task.hpp"
#include "agent_dag/execution/dag_event.hpp"
#include "agent_dag/execution/dag_result.hpp"
#include "agent_dag/execution/run_layout.hpp"
#include "agent_dag/execution/worker_invoker.hpp"
#include "agent_dag/graph/dag_graph.hpp"
#include "agent_dag/journal/run_journal.hpp"
#include "agent_log/span.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/error/validation_report.hpp"
#include "agent_proto/types/budget_limit.hpp"

namespace agent_dag::execution {

struct Run;

// The sending end of a run's event queue (the runtime makes it with capacity 1024).
using DagEventSender = agent_async::QueueSender<DagEvent>;

class DagExecutor {
 public:
  // An executor for one run of `dag` with the workflow input `input`, at most `max_parallel`
  // nodes running at once (0 is refused by `execute`), keeping `budget_limit` without enforcing
  // it, sending events on `events`. The run id is "dag-" and the 32 lower-case hexadecimal
  // digits of a random version-4 UUID; idle tick 5 ms; no time limit, journal, cost source,
  // cancellation signal or seeds. Cannot fail.
  DagExecutor(graph::DagGraph dag, agent_proto::Json input, std::uint32_t max_parallel,
              agent_proto::BudgetLimit budget_limit, DagEventSender events);
  // As above for the graph of `layout`, which the run shares with every other run of it (its
  // topology and node plans are worked out once, by the first run that starts). `layout` must
  // not be null.
  DagExecutor(std::shared_ptr<const RunLayout> layout, agent_proto::Json input, std::uint32_t max_parallel,
              agent_proto::BudgetLimit budget_limit, DagEventSender events);

  // Builders: each attaches one part, replacing what an earlier call attached, and returns the
  // executor.
  DagExecutor with_journal(std::shared_ptr<journal::RunJournal> journal) &&;
  DagExecutor with_cost_source(CostSource cost_source) &&;
  // The signal that cancels the run: a notification given at any time before the run ends
  // cancels it ("user_cancelled"). One given before the main loop starts (even before `execute`
  // is called) ends the run right after its "dag_started" event, before any node is dispatched.
  DagExecutor with_cancel_token(std::shared_ptr<agent_async::Notify> cancel_token) &&;
  // The way the run's dispatches start worker calls without a task of their own, beside the
  // invoker given to `execute` (which serves every call this one does not take).
  DagExecutor with_worker_caller(std::shared_ptr<const WorkerCaller> caller) &&;
  // Outputs of nodes that finished in an earlier attempt of the run; marks the run resumed.
  DagExecutor with_seeded_results(std::map<std::string, agent_proto::Json> seeded_results) &&;
  // Attempt counts carried over from the earlier executions of the run; leaves the resumed flag
  // alone. A seeded node's attempts go on from its count: the journal rows of this run number
  // them after it (a node seeded with 2 is dispatched as attempt 3), and its count in
  // `node_attempt_counts` is the seeded one plus this run's attempts. Retry limits count this
  // run's attempts only: each dispatch still makes up to its node's `max_attempts` calls.
  DagExecutor with_seeded_attempt_counts(std::map<std::string, std::uint32_t> seeded_attempt_counts) &&;

  // The pool on which a run whose layout is costly to work out (`RunLayout::costly_to_prepare`:
  // large schemas to compile, the first run of a layout) works it out before it starts, so that
  // the thread that calls `execute` does not; without one (the default) it is worked out where
  // `execute` is called.
  DagExecutor with_preparation_pool(std::shared_ptr<agent_async::BlockingPool> pool) &&;

  // Runs the workflow once and returns its result. Every node problem, a passed time limit and a
  // cancellation end in a `DagResult` (status "failed" or "cancelled"). Errors, before anything
  // runs and without any event or journal call:
  // - the graph fails static validation: BINDING_SCHEMA_MISMATCH when an error entry names both
  //   a source and a target node, else DAG_VALIDATION_FAILED; "DAG validation failed with {n}
  //   errors" (n error entries, "errors" also for 1); details the report's JSON form;
  // - PROTO_MALFORMED_MESSAGE "max_parallel must be >= 1" for `max_parallel` 0;
  // - the DAG_CYCLE_DETECTED error of the graph's topological order;
  // - INTERNAL_ERROR "Workflow run ended abnormally: {what}" when the run itself throws (a fault
  //   of the executor or of a journal or cost source that breaks its contract).
  // The run takes what it needs of the executor when this is called: the executor is not run
  // again, and may go once this returns. `invoker` is shared with every dispatch of the run and
  // may outlive the call. Await the task from a coroutine on an io_context; the run takes a
  // strand of that io_context.
  [[nodiscard]] agent_async::Task<std::expected<DagResult, agent_proto::FrameworkError>> execute(
      std::shared_ptr<const WorkerInvoker> invoker);

  // As `execute`, giving the result's JSON form (the run's answer, as a caller that only hands it
  // on needs it): the frame that waits for the run holds no `DagResult`. `keep` (any object the
  // caller ties to the run, or null) is held until the run has ended and released before the
  // task completes, also when it ends with an error.
  [[nodiscard]] agent_async::Task<std::expected<agent_proto::Json, agent_proto::FrameworkError>> execute_json(
      std::shared_ptr<const WorkerInvoker> invoker, std::shared_ptr<void> keep);

  [[nodiscard]] const graph::DagGraph& dag() const noexcept { return *dag_; }
  [[nodiscard]] const agent_proto::Json& input() const noexcept { return *input_; }
  [[nodiscard]] std::uint32_t max_parallel() const noexcept { return max_parallel_; }
  [[nodiscard]] const agent_proto::BudgetLimit& budget_limit() const noexcept { return budget_limit_; }
  [[nodiscard]] bool was_resumed() const noexcept { return was_resumed_; }

  // The run id: events, the cost source and stream references carry it. The owner may replace it
  // before `execute`.
  std::string dag_id;
  // The span the run's span opens under: that of the request, schedule fire or webhook delivery
  // that starts the run. Empty: the run's span is the root of a trace of its own.
  agent_log::SpanContext parent_span;
  // The run's time limit in milliseconds, covering the main loop only; none means no limit.
  std::optional<std::uint64_t> dag_timeout_ms;
  // The longest the main loop may take to notice an event that has no signal of its own. Every
  // event the loop waits for has one (a finishing dispatch rings the loop; the time limit and the
  // cancellation stop it where it waits), so the loop never polls and a waiting run arms no
  // periodic timer. The runtime sets it from its configuration; the run does not use it.
  std::uint64_t idle_tick_ms = 5;

 private:
  friend struct Run;

  // Validation, the run's state and its seeds, ready to be driven on a strand: the run, or the
  // refusal. Never waits; the run keeps what it needs of the executor.
  [[nodiscard]] std::expected<std::shared_ptr<Run>, agent_proto::FrameworkError> prepare_run(
      std::shared_ptr<const WorkerInvoker> invoker) const;
  // `prepare_run`, with an exception it throws as the run's abnormal end.
  [[nodiscard]] std::expected<std::shared_ptr<Run>, agent_proto::FrameworkError> prepare_or_refuse(
      std::shared_ptr<const WorkerInvoker> invoker) const;
  // The run of `executor` once its layout has been worked out on its preparation pool, answered
  // as `Answer` (DagResult or its JSON form); `keep` as for `execute_json`.
  template <class Answer>
  [[nodiscard]] static agent_async::Task<std::expected<Answer, agent_proto::FrameworkError>> prepare_on_pool(
      DagExecutor executor, std::shared_ptr<const WorkerInvoker> invoker, std::shared_ptr<void> keep);

  std::shared_ptr<const RunLayout> layout_;
  // The layout's graph, sharing its ownership.
  std::shared_ptr<const graph::DagGraph> dag_;
  std::shared_ptr<const agent_proto::Json> input_;
  std::uint32_t max_parallel_;
  agent_proto::BudgetLimit budget_limit_;
  DagEventSender events_;
  std::shared_ptr<journal::RunJournal> journal_;
  CostSource cost_source_;
  std::shared_ptr<agent_async::Notify> cancel_token_;
  std::shared_ptr<const WorkerCaller> worker_caller_;
  std::shared_ptr<agent_async::BlockingPool> preparation_pool_;
  std::map<std::string, agent_proto::Json> seeded_results_;
  std::map<std::string, std::uint32_t> seeded_attempt_counts_;
  bool was_resumed_ = false;
};

// The error of a run whose graph failed static validation with `report`: BINDING_SCHEMA_MISMATCH
// when an error entry names both a source and a target node, else DAG_VALIDATION_FAILED; "DAG
// validation failed with {n} errors" (n error entries, "errors" also for 1); details the report's
// JSON form; not retryable. Cannot fail.
[[nodiscard]] agent_proto::FrameworkError validation_refusal(const agent_proto::ValidationReport& report);

}  // namespace agent_dag::execution
