#pragma once

// Test harness for whole workflow runs: in-process workers described by scripts, a journal that
// records its calls, a reader of the run's events, and one call that runs a graph to its result
// on a private io_context, bounded in time. Test files describe the run and look at what came
// out; none of them needs Asio. Compiled once, into its own library.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent_async/blocking_pool.hpp"
#include "agent_dag/execution/dag_event.hpp"
#include "agent_dag/execution/dag_result.hpp"
#include "agent_dag/execution/run_layout.hpp"
#include "agent_dag/execution/worker_invoker.hpp"
#include "agent_dag/graph/dag_graph.hpp"
#include "agent_dag/journal/node_journal_event.hpp"
#include "agent_dag/journal/run_journal.hpp"
#include "agent_log/span.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_dag::test_support {

// What one call of a scripted worker does, after waiting `delay`.
struct WorkerStep {
  struct Output {
    agent_proto::Json value;
  };
  struct Error {
    agent_proto::FrameworkError error;
  };
  // The worker's task throws std::runtime_error with this text.
  struct Throw {
    std::string what;
  };
  // The invoker throws std::runtime_error with this text before it returns the task.
  struct InvokerThrows {
    std::string what;
  };
  // The task never ends unless it is cancelled.
  struct Hang {};
  // The output is the input.
  struct Echo {};
  // The call ends with `compute(input)`: an output, or an error.
  struct Compute {
    std::function<execution::WorkerResult(const agent_proto::Json&)> compute;
  };

  std::variant<Output, Error, Throw, InvokerThrows, Hang, Echo, Compute> then;
  std::chrono::milliseconds delay{0};
  // Fires the run's cancellation signal when the call starts.
  bool cancel_run = false;
};

// A worker's script: step i for its (i+1)-th call; the last step repeats.
using WorkerScript = std::vector<WorkerStep>;

// Shorthands.
WorkerScript returns(agent_proto::Json value);
WorkerScript returns_json(std::string_view json_text);
WorkerScript echoes();
WorkerScript fails(agent_proto::FrameworkError error);

// A retryable WORKER_EXECUTION_ERROR "{text}".
agent_proto::FrameworkError retryable_error(std::string text);

// When the harness fires the run's cancellation signal.
struct CancelWhen {
  // When the reader has received this many events.
  std::optional<std::size_t> events_received;
  // When the journal records its n-th node row (1-based), before the row's write completes; the
  // write then waits until the run is cancelled.
  std::optional<std::size_t> journal_row;
  // This long after the run starts. With `reader_waits`, the reader reads no event until this
  // long after the signal.
  std::optional<std::chrono::milliseconds> after;
  bool reader_waits = false;

  static CancelWhen on_events(std::size_t count) {
    CancelWhen when;
    when.events_received = count;
    return when;
  }
  static CancelWhen on_journal_row(std::size_t row) {
    CancelWhen when;
    when.journal_row = row;
    return when;
  }
  static CancelWhen after_ms(std::chrono::milliseconds delay, bool reader_waits) {
    CancelWhen when;
    when.after = delay;
    when.reader_waits = reader_waits;
    return when;
  }
};

struct RunSetup {
  graph::DagGraph graph;
  // A layout shared with other runs, run in place of `graph` when set.
  std::shared_ptr<const execution::RunLayout> layout;
  // The pool on which a costly layout is worked out; none: where the run is started.
  std::shared_ptr<agent_async::BlockingPool> preparation_pool;
  agent_proto::Json input = agent_proto::Json::object();
  std::uint32_t max_parallel = 4;
  std::map<std::string, WorkerScript> workers;
  std::optional<std::uint64_t> dag_timeout_ms;
  std::uint64_t idle_tick_ms = 5;
  bool journal = false;
  // A journal of the test's own, attached in place of the recording journal (whose records then
  // stay empty).
  std::shared_ptr<journal::RunJournal> own_journal;
  // The run id; the executor's own when absent.
  std::optional<std::string> run_id;
  // The span the run's span opens under.
  agent_log::SpanContext parent_span;
  std::optional<agent_proto::UsageStats> cost;
  std::optional<std::map<std::string, agent_proto::Json>> seeded_results;
  std::optional<std::map<std::string, std::uint32_t>> seeded_attempt_counts;
  std::optional<CancelWhen> cancel;
  // Fire the cancellation signal before the run starts (it must not be seen).
  bool cancel_before_run = false;
  // Drop the event receiver before the run starts.
  bool no_event_reader = false;
  std::size_t queue_capacity = 1024;
  // Threads running the io_context.
  int threads = 1;
  std::chrono::milliseconds time_bound{10000};
};

// One call of a worker, as the invoker saw it.
struct WorkerCallRecord {
  std::string worker;
  agent_proto::Json input;
};

// One call of the recording journal: a node row, or the run event's tag.
using JournalRecord = std::variant<journal::NodeJournalEvent, std::string>;

struct RunOutcome {
  // False when the run did not end within the time bound.
  bool finished = false;
  std::expected<execution::DagResult, agent_proto::FrameworkError> result;
  std::vector<execution::DagEvent> events;
  std::vector<JournalRecord> journal;
  // The node rows the journal was handed per call, in order: 1 for a `record_node_event`, the
  // number of rows for a `record_node_events`.
  std::vector<std::size_t> journal_batches;
  std::vector<WorkerCallRecord> calls;
  // Worker calls that ended because they were aborted while waiting.
  std::size_t aborted_calls = 0;
  // The run id the executor used.
  std::string run_id;
};

struct DirectOutcome {
  bool finished = false;
  execution::WorkerResult result;
  std::vector<WorkerCallRecord> calls;
};

// Runs `direct_dispatch` of `node` with `input` against a worker following `script`.
DirectOutcome run_direct_dispatch(graph::DagNodeInfo node, WorkerScript script, agent_proto::Json input);

// Runs `setup` to its end (or the time bound) and reports what came out.
RunOutcome run_workflow(RunSetup setup);

// The "dag_started" event of `out` as compact JSON text.
std::string started_text(const RunOutcome& out);
// Each event as compact JSON text (members sorted), in order.
std::vector<std::string> event_texts(const std::vector<execution::DagEvent>& events);
// The result as compact JSON text.
std::string result_text(const execution::DagResult& result);
// Journal records as short texts: "dispatched a 1 {input}", "completed a 3 {output}",
// "failed a 1 CODE", "skipped a reason", "cancelled a", "run dag_started".
std::vector<std::string> journal_texts(const std::vector<JournalRecord>& records);
// The names of the workers called, in order.
std::vector<std::string> called_workers(const std::vector<WorkerCallRecord>& calls);

// A plain node named `name` (worker of the same name) with text bindings.
graph::DagNodeInfo node(std::string name, std::initializer_list<std::pair<std::string, std::string>> bindings = {});

// A graph of `nodes`, added in order, and edges (from, to) added in order.
graph::DagGraph graph_with(std::vector<graph::DagNodeInfo> nodes,
                           std::initializer_list<std::pair<std::string, std::string>> edges);

}  // namespace agent_dag::test_support
