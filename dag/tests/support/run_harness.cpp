/*
 * Implements the run harness: a scripted worker invoker, a journal that records every call, and a
 * driver that runs a whole workflow on a private io_context. A `Workers` record, shared through a
 * pointer by the invoker and every call it starts, holds the scripts, per-worker call counts and
 * the call log under one mutex. One `Notify` is shared by the executor, the journal, the workers,
 * the event reader and the timed canceller, so any of them can fire the run's cancellation.
 * `run_workflow` builds and configures the executor, spawns the run, the reader and the canceller,
 * runs the io_context for the time bound, then copies out what was recorded. The text helpers turn
 * events, results and journal records into strings that tests compare.
 */
#include "support/run_harness.hpp"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/bounded_queue.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_async/notify.hpp"
#include "agent_dag/execution/dag_executor.hpp"
#include "agent_dag/execution/worker_dispatch.hpp"
#include "agent_dag/journal/run_journal.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"

namespace agent_dag::test_support {

namespace asio = boost::asio;

using agent_async::Task;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using execution::DagEvent;
using execution::WorkerResult;

namespace {

// Sleeps until the awaiting coroutine is cancelled.
Task<void> sleep_until_cancelled() {
  // The timer is set to the latest time point, so in practice the wait ends only when the awaiting
  // coroutine is cancelled or its io_context is destroyed; `as_tuple` turns the abort into a
  // value, so nothing is thrown.
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, std::chrono::steady_clock::time_point::max());
  auto [ended] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  static_cast<void>(ended);
}

// Keeps node rows and run-event tags in one vector, in call order, and the batch size of each
// node-row call. It can fire cancellation at a chosen node row.
class RecordingJournal final : public journal::RunJournal {
 public:
  RecordingJournal(std::shared_ptr<agent_async::Notify> cancel, std::optional<std::size_t> cancel_at_row)
      : cancel_(std::move(cancel)), cancel_at_row_(cancel_at_row) {}

  Task<void> record_node_event(journal::NodeJournalEvent event) override {
    {
      std::lock_guard lock(mutex_);
      // The batch is logged before its rows, so a write held open at a cancel row has its batch
      // logged already.
      batches_.push_back(1);
    }
    co_await record_row(std::move(event));
  }

  Task<void> record_node_events(std::vector<journal::NodeJournalEvent> events) override {
    {
      std::lock_guard lock(mutex_);
      // An empty batch is logged as 0 and adds no rows.
      batches_.push_back(events.size());
    }
    for (auto& event : events) co_await record_row(std::move(event));
  }

  // Run events are stored as their type tag only. They do not count toward `cancel_at_row_`.
  Task<void> record_run_event(const DagEvent& event) override {
    std::lock_guard lock(mutex_);
    records_.emplace_back(std::string(event.type()));
    co_return;
  }

  // Returns a copy taken under the lock, so the caller holds no reference into the journal.
  std::vector<JournalRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

  std::vector<std::size_t> batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }

 private:
  // Only node rows advance the counter. Because it is pre-incremented, rows are 1-based: with
  // `cancel_at_row_` 2, the second row gives `rows` 2 and fires. The lock is released before any
  // suspension.
  Task<void> record_row(journal::NodeJournalEvent event) {
    std::size_t rows = 0;
    {
      std::lock_guard lock(mutex_);
      records_.emplace_back(std::move(event));
      rows = ++node_rows_;
    }
    // Equality fires only once. The row is already stored, but the write does not complete until
    // the run cancels the sleep.
    if (cancel_at_row_ && rows == *cancel_at_row_) {
      cancel_->notify_waiters();
      co_await sleep_until_cancelled();
    }
  }

  std::shared_ptr<agent_async::Notify> cancel_;
  std::optional<std::size_t> cancel_at_row_;
  mutable std::mutex mutex_;
  std::vector<JournalRecord> records_;
  std::vector<std::size_t> batches_;
  std::size_t node_rows_ = 0;
};

// State shared by the invoker and every scripted call. All members except `cancel` are read and
// written under `mutex`.
struct Workers {
  std::map<std::string, WorkerScript> scripts;
  std::shared_ptr<agent_async::Notify> cancel;
  std::mutex mutex;
  std::map<std::string, std::size_t> call_counts;
  std::vector<WorkerCallRecord> calls;
  std::size_t aborted = 0;
};

// The error a scripted call ends with when it is aborted while it waits.
FrameworkError aborted_call(Workers& workers) {
  std::lock_guard lock(workers.mutex);
  ++workers.aborted;
  return FrameworkError(FrameworkErrorCode::InternalError, "aborted");
}

// The step, input and pointer are taken by value, so the coroutine frame keeps them, and the
// `Workers` record alive, until the call ends.
Task<WorkerResult> scripted_call(WorkerStep step, Json input, std::shared_ptr<Workers> workers) {
  // Cancellation fires before the delay, so the run can be cancelled while this call still waits.
  if (step.cancel_run) workers->cancel->notify_waiters();
  auto executor = co_await asio::this_coro::executor;
  if (step.delay.count() > 0) {
    asio::steady_timer timer(executor, step.delay);
    auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // A non-zero error code means the delay was interrupted rather than elapsed, so the call ends
    // as aborted rather than running its step.
    if (waited) co_return std::unexpected(aborted_call(*workers));
  }
  if (auto* output = std::get_if<WorkerStep::Output>(&step.then)) co_return output->value;
  if (auto* error = std::get_if<WorkerStep::Error>(&step.then)) co_return std::unexpected(error->error);
  // Thrown from inside the task, so it appears when the task is awaited, unlike `InvokerThrows`.
  if (auto* thrown = std::get_if<WorkerStep::Throw>(&step.then)) throw std::runtime_error(thrown->what);
  if (std::holds_alternative<WorkerStep::Hang>(step.then)) {
    asio::steady_timer forever(executor, std::chrono::steady_clock::time_point::max());
    auto [waited] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    static_cast<void>(waited);
    // Whatever ends the wait, a hanging call always finishes as aborted.
    co_return std::unexpected(aborted_call(*workers));
  }
  if (auto* compute = std::get_if<WorkerStep::Compute>(&step.then)) co_return compute->compute(input);
  // Only `Echo` reaches here. `InvokerThrows` never does, because the invoker throws before making
  // the task.
  co_return input;
}

// The returned lambda is not a coroutine: it chooses the step at call time and can throw
// synchronously before any task exists.
execution::WorkerInvoker invoker_of(std::shared_ptr<Workers> workers) {
  return [workers](std::string worker, Json input) -> Task<WorkerResult> {
    WorkerStep step;
    bool known = false;
    {
      std::lock_guard lock(workers->mutex);
      // Every call is logged, including calls to unknown workers.
      workers->calls.push_back(WorkerCallRecord{worker, input});
      const auto script = workers->scripts.find(worker);
      if (script != workers->scripts.end() && !script->second.empty()) {
        known = true;
        // Post-increment gives a 0-based call index, clamped to the last step. With two steps, the
        // third call gets index 2, and min(2, 1) picks step 1, so the last step repeats.
        const std::size_t call = workers->call_counts[worker]++;
        step = script->second[std::min(call, script->second.size() - 1)];
      }
    }
    // A worker with no script, or an empty one, fails with `WorkerNotFound` and gets no call
    // count.
    if (!known) {
      step.then = WorkerStep::Error{FrameworkError(FrameworkErrorCode::WorkerNotFound,
                                                   "Worker '" + worker + "' not found in registry")};
    }
    if (auto* thrown = std::get_if<WorkerStep::InvokerThrows>(&step.then)) throw std::runtime_error(thrown->what);
    return scripted_call(std::move(step), std::move(input), workers);
  };
}

}  // namespace

// Each shorthand is a one-step script, so the same step answers every call.
WorkerScript returns(Json value) { return {WorkerStep{WorkerStep::Output{std::move(value)}}}; }

WorkerScript returns_json(std::string_view json_text) {
  auto value = agent_proto::json::parse(json_text);
  // Bad JSON fails the test, and the worker then returns null.
  if (!value) ADD_FAILURE() << "bad JSON in test: " << json_text;
  return returns(value ? std::move(*value) : Json());
}

WorkerScript echoes() { return {WorkerStep{WorkerStep::Echo{}}}; }

WorkerScript fails(FrameworkError error) { return {WorkerStep{WorkerStep::Error{std::move(error)}}}; }

FrameworkError retryable_error(std::string text) {
  FrameworkError error(FrameworkErrorCode::WorkerExecutionError, std::move(text));
  error.retryable = true;
  return error;
}

// Each returned field stays at its default where nothing was recorded. A failed queue creation
// returns at once, with `finished` false.
RunOutcome run_workflow(RunSetup setup) {
  RunOutcome outcome;
  auto cancel = std::make_shared<agent_async::Notify>();
  auto queue = agent_async::make_bounded_queue<DagEvent>(setup.queue_capacity);
  if (!queue) {
    ADD_FAILURE() << queue.error();
    return outcome;
  }
  auto workers = std::make_shared<Workers>();
  workers->scripts = std::move(setup.workers);
  workers->cancel = cancel;
  auto invoker = std::make_shared<const execution::WorkerInvoker>(invoker_of(workers));
  const CancelWhen when = setup.cancel.value_or(CancelWhen{});
  // The recording journal always exists, so its records can be read afterwards, but it is attached
  // only when `journal` is set and no `own_journal` is given.
  auto journal = std::make_shared<RecordingJournal>(cancel, when.journal_row);

  auto layout = setup.layout ? std::move(setup.layout)
                             : std::make_shared<const execution::RunLayout>(std::move(setup.graph));
  // The executor is held in an optional because each `with_*` consumes it and returns a new one
  // that `emplace` puts back. The run coroutine also resets it.
  std::optional<execution::DagExecutor> executor(std::in_place, std::move(layout), std::move(setup.input),
                                                 setup.max_parallel, agent_proto::BudgetLimit{},
                                                 std::move(queue->first));
  executor->dag_timeout_ms = setup.dag_timeout_ms;
  executor->idle_tick_ms = setup.idle_tick_ms;
  if (setup.run_id) executor->dag_id = *setup.run_id;
  executor->parent_span = setup.parent_span;
  // Read after an explicit `run_id` is applied, so it is the id the run actually uses.
  outcome.run_id = executor->dag_id;
  if (setup.own_journal) {
    executor.emplace(std::move(*executor).with_journal(setup.own_journal));
  } else if (setup.journal) {
    executor.emplace(std::move(*executor).with_journal(journal));
  }
  if (setup.cost) {
    const agent_proto::UsageStats cost = *setup.cost;
    executor.emplace(std::move(*executor).with_cost_source([cost](std::string) -> Task<agent_proto::UsageStats> {
      co_return cost;
    }));
  }
  if (setup.seeded_results) executor.emplace(std::move(*executor).with_seeded_results(*setup.seeded_results));
  if (setup.seeded_attempt_counts) {
    executor.emplace(std::move(*executor).with_seeded_attempt_counts(*setup.seeded_attempt_counts));
  }
  executor.emplace(std::move(*executor).with_cancel_token(cancel));
  if (setup.preparation_pool) executor.emplace(std::move(*executor).with_preparation_pool(setup.preparation_pool));
  if (setup.cancel_before_run) cancel->notify_waiters();
  std::optional<agent_async::QueueReceiver<DagEvent>> receiver(std::move(queue->second));
  // Dropping the receiver before the run leaves the queue with no reader.
  if (setup.no_event_reader) receiver.reset();

  bool run_done = false;
  // Declared after everything its coroutines refer to: a run that did not end within the bound is
  // destroyed with the io_context, while what it refers to still exists. Its concurrency hint is
  // the number of threads that run it, as the program's is: with one, the run needs no strand.
  asio::io_context io(setup.threads);
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        // `run_done` stays false if the time bound ends the run first.
        outcome.result = co_await executor->execute(invoker);
        run_done = true;
        // The executor was given the queue's sending end. Destroying it here is what lets the
        // reader's loop see `closed` and stop.
        executor.reset();
      },
      agent_async::LogCompletion{"test run"});
  if (receiver) {
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          // In this mode the reader itself fires cancellation, and no separate canceller is
          // spawned.
          if (when.after && when.reader_waits) {
            auto executor_of_reader = co_await asio::this_coro::executor;
            asio::steady_timer pause(executor_of_reader, *when.after);
            co_await pause.async_wait(asio::use_awaitable);
            cancel->notify_waiters();
            // The run takes a few hand-overs to see the signal; reading before then could let a
            // waiting send through.
            pause.expires_after(*when.after);
            co_await pause.async_wait(asio::use_awaitable);
          }
          for (;;) {
            co_await receiver->wait();
            auto event = receiver->try_recv();
            // Any receive error other than `closed` is treated as nothing ready, and the reader
            // waits again.
            if (!event) {
              if (event.error() == agent_async::QueueRecvError::closed) break;
              continue;
            }
            outcome.events.push_back(std::move(*event));
            // Fires once, on the exact count. With `events_received` 3, it fires right after the
            // third event is stored.
            if (when.events_received && outcome.events.size() == *when.events_received) cancel->notify_waiters();
          }
        },
        agent_async::LogCompletion{"test event reader"});
  }
  if (when.after && !when.reader_waits) {
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          auto timer_executor = co_await asio::this_coro::executor;
          asio::steady_timer pause(timer_executor, *when.after);
          co_await pause.async_wait(asio::use_awaitable);
          cancel->notify_waiters();
        },
        agent_async::LogCompletion{"test canceller"});
  }
  // Runs until no work is left: the run, the reader and every worker call, aborted ones included.
  {
    // Runs `threads - 1` extra threads plus this one, each bounded by `time_bound`. The jthreads
    // join at the end of the block, before any result is read.
    std::vector<std::jthread> extra;
    for (int i = 1; i < setup.threads; ++i) extra.emplace_back([&io, &setup] { io.run_for(setup.time_bound); });
    io.run_for(setup.time_bound);
  }
  // The journal and call logs are copied even when the run did not finish.
  outcome.finished = run_done;
  outcome.journal = journal->records();
  outcome.journal_batches = journal->batches();
  {
    std::lock_guard lock(workers->mutex);
    outcome.calls = workers->calls;
    outcome.aborted_calls = workers->aborted;
  }
  return outcome;
}

// Runs on one thread for at most ten seconds. The script is keyed by the node's `worker_name`. The
// cancel signal is never fired here, but it must exist because a step with `cancel_run` notifies
// it.
DirectOutcome run_direct_dispatch(graph::DagNodeInfo node, WorkerScript script, Json input) {
  DirectOutcome outcome;
  asio::io_context io;
  auto workers = std::make_shared<Workers>();
  workers->scripts[node.worker_name] = std::move(script);
  workers->cancel = std::make_shared<agent_async::Notify>();
  auto invoker = std::make_shared<const execution::WorkerInvoker>(invoker_of(workers));
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        outcome.result = co_await execution::direct_dispatch(invoker, node, std::move(input));
        outcome.finished = true;
      },
      agent_async::LogCompletion{"test direct dispatch"});
  io.run_for(std::chrono::seconds(10));
  std::lock_guard lock(workers->mutex);
  outcome.calls = workers->calls;
  return outcome;
}

std::string started_text(const RunOutcome& out) {
  // `dag_id` comes before `type`, matching the sorted member order that `event_texts` produces.
  return R"({"dag_id":")" + out.run_id + R"(","type":"dag_started"})";
}

std::vector<std::string> event_texts(const std::vector<DagEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(agent_proto::json::dump(agent_proto::encoding::to_json(event)));
  return out;
}

std::string result_text(const execution::DagResult& result) {
  return agent_proto::json::dump(agent_proto::encoding::to_json(result));
}

std::vector<std::string> journal_texts(const std::vector<JournalRecord>& records) {
  std::vector<std::string> out;
  for (const auto& record : records) {
    // The string alternative holds a run-event tag, so its line is "run <tag>".
    if (const auto* tag = std::get_if<std::string>(&record)) {
      out.push_back("run " + *tag);
      continue;
    }
    const auto& row = std::get<journal::NodeJournalEvent>(record);
    std::visit(
        [&out](const auto& kind) {
          using Kind = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<Kind, journal::NodeJournalEvent::Dispatched>) {
            out.push_back("dispatched " + kind.node + " " + std::to_string(kind.attempt) + " "
                          + (kind.input ? agent_proto::json::dump(*kind.input) : std::string("none")));
          } else if constexpr (std::is_same_v<Kind, journal::NodeJournalEvent::Completed>) {
            out.push_back("completed " + kind.node + " " + std::to_string(kind.attempt) + " "
                          + agent_proto::json::dump(kind.output));
          } else if constexpr (std::is_same_v<Kind, journal::NodeJournalEvent::Failed>) {
            out.push_back("failed " + kind.node + " " + std::to_string(kind.attempt) + " "
                          + agent_proto::encoding::to_json(kind.error)["code"].template get<std::string>());
          } else if constexpr (std::is_same_v<Kind, journal::NodeJournalEvent::Skipped>) {
            // With no reason, the line ends in a trailing space: "skipped a ".
            out.push_back("skipped " + kind.node + " " + kind.reason.value_or(""));
          } else {
            // Every row kind not matched above is rendered as cancelled.
            out.push_back("cancelled " + kind.node);
          }
        },
        row);
  }
  return out;
}

std::vector<std::string> called_workers(const std::vector<WorkerCallRecord>& calls) {
  std::vector<std::string> out;
  for (const auto& call : calls) out.push_back(call.worker);
  return out;
}

// Like `plain_node`, but with open schemas and text bindings. The worker name is copied before the
// name is moved.
graph::DagNodeInfo node(std::string name, std::initializer_list<std::pair<std::string, std::string>> bindings) {
  graph::DagNodeInfo info;
  info.worker_name = name;
  info.name = std::move(name);
  info.input_schema = Json::object();
  info.output_schema = Json::object();
  for (const auto& [field, text] : bindings) info.bindings.emplace(field, agent_proto::Binding(text));
  return info;
}

graph::DagGraph graph_with(std::vector<graph::DagNodeInfo> nodes,
                           std::initializer_list<std::pair<std::string, std::string>> edges) {
  graph::DagGraph graph;
  for (auto& info : nodes) {
    // A node that cannot be added fails the test, and building continues with the rest.
    if (!graph.add_node(std::move(info))) ADD_FAILURE() << "cannot add a node";
  }
  for (const auto& [from, to] : edges) {
    if (!graph.add_edge(from, to, graph::DagEdgeInfo{})) ADD_FAILURE() << "cannot add edge " << from << "->" << to;
  }
  return graph;
}

}  // namespace agent_dag::test_support
