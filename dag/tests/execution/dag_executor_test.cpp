/*
 * Runs DAGs end to end through the run_workflow harness. Each RunSetup gives a graph or a shared
 * RunLayout, scripted worker steps, optional seeds, limits, a cancel trigger and a journal. The
 * outcome records events, journal rows and batches, worker calls and the result. Tests compare
 * these as texts, so event order, the form of journal rows and the result's JSON are all fixed
 * exactly. Refusals before the run (failed validation, a max_parallel of 0, a cycle) leave no
 * events or journal rows, while failures, time limits and cancellations come back as a result with
 * a failed or cancelled status. A SpanRecorder chained behind the log capture checks the tracing
 * spans a run opens.
 */
#include "agent_dag/execution/dag_executor.hpp"
#include "agent_dag/execution/run_layout.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "agent_log/dispatch.hpp"

#include "agent_proto/encoding/codec.hpp"
#include "support/json_text.hpp"
#include "support/log_capture.hpp"
#include "support/run_harness.hpp"

namespace agent_dag::execution {
namespace {

using agent_proto::DagStatus;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using test_support::graph_with;
using test_support::node;
using test_support::read_json;
using test_support::returns_json;
using test_support::RunSetup;
using test_support::WorkerStep;
using Lines = std::vector<std::string>;

// The total cost expected when no cost source is set: every count is zero.
constexpr std::string_view kZeroCost =
    R"({"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"tokens_in":0,"tokens_out":0})";
// The JSON form of boom(), as it appears in node_failed, dag_failed and node_errors.
constexpr std::string_view kBoom = R"({"code":"WORKER_EXECUTION_ERROR","message":"boom","retryable":false})";

FrameworkError boom() { return FrameworkError(FrameworkErrorCode::WorkerExecutionError, "boom"); }

// A step that does not finish by itself, used where a time limit or a cancellation has to end the
// run.
WorkerStep hang() { return WorkerStep{WorkerStep::Hang{}}; }

// b echoes its input, which is the run input with its bound fields added, so b's result is
// {"seed":1,"x":7}, while a's input is the run input alone. Each journal row names the step, the
// node, the attempt number and the input or output.
TEST(DagExecutorTest, RunsAChainToCompletion) {
  RunSetup setup;
  setup.graph = graph_with({node("a"), node("b", {{"x", "a.v"}})}, {{"a", "b"}});
  setup.input = read_json(R"({"seed":1})");
  setup.workers["a"] = returns_json(R"({"v":7})");
  setup.workers["b"] = test_support::echoes();
  setup.journal = true;
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().text();
  EXPECT_EQ(test_support::event_texts(out.events),
            (Lines{test_support::started_text(out), R"({"node":"a","type":"node_started"})",
                   R"({"node":"a","result":{"v":7},"type":"node_completed"})",
                   R"({"node":"b","type":"node_started"})",
                   R"({"node":"b","result":{"seed":1,"x":7},"type":"node_completed"})",
                   R"({"results":{"a":{"v":7},"b":{"seed":1,"x":7}},"type":"dag_completed"})"}));
  EXPECT_EQ(test_support::result_text(*out.result),
            R"({"cancelled_nodes":[],"node_attempt_counts":{"a":1,"b":1},"node_errors":{},)"
            R"("node_results":{"a":{"v":7},"b":{"seed":1,"x":7}},"skipped_nodes":[],"status":"completed",)"
            R"("total_cost":)" + std::string(kZeroCost) + R"(,"was_resumed":false})");
  EXPECT_EQ(test_support::journal_texts(out.journal),
            (Lines{"run dag_started", R"(dispatched a 1 {"seed":1})", R"(completed a 1 {"v":7})",
                   R"(dispatched b 1 {"seed":1,"x":7})", R"(completed b 1 {"seed":1,"x":7})", "run dag_completed"}));
  // The generated run id starts with "dag-" and is 36 characters long.
  EXPECT_EQ(out.run_id.rfind("dag-", 0), 0U);
  EXPECT_EQ(out.run_id.size(), 36U);
}

// A completed node's row goes to the journal with the run's next row when that follows in the
// same pass (a chain: the next node's dispatch), and on its own before the run waits when none
// does (a sibling still working); the rows keep their order either way.
TEST(DagExecutorTest, ACompletedRowGoesWithTheNextRowOrBeforeTheRunWaits) {
  struct Case {
    std::string_view name;
    RunSetup setup;
    Lines rows;
    std::vector<std::size_t> batches;
  };
  std::vector<Case> cases;
  {
    // There are six rows, but the batches sum to four: the opening and closing run rows are not
    // counted in journal_batches.
    Case c{"ChainHandsItOverWithTheNextDispatch", {}, {}, {}};
    c.setup.graph = graph_with({node("a"), node("b", {{"x", "a.v"}})}, {{"a", "b"}});
    c.setup.workers["a"] = returns_json(R"({"v":7})");
    c.setup.workers["b"] = test_support::echoes();
    c.rows = {"run dag_started", "dispatched a 1 {}", R"(completed a 1 {"v":7})", R"(dispatched b 1 {"x":7})",
              R"(completed b 1 {"x":7})", "run dag_completed"};
    // a's dispatch; a's completion with b's dispatch; b's completion before the closing row.
    c.batches = {1, 2, 1};
    cases.push_back(std::move(c));
  }
  {
    Case c{"ASiblingStillWorkingWritesItBeforeTheWait", {}, {}, {}};
    // With no edge between them, slow and a are dispatched in reverse order of insertion, slow
    // first. slow's 50 ms delay lets a complete while slow is still working.
    c.setup.graph = graph_with({node("a"), node("slow"), node("d", {{"x", "a.v"}, {"y", "slow.v"}})},
                               {{"a", "d"}, {"slow", "d"}});
    c.setup.workers["a"] = returns_json(R"({"v":1})");
    WorkerStep slow{WorkerStep::Output{read_json(R"({"v":2})")}};
    slow.delay = std::chrono::milliseconds(50);
    c.setup.workers["slow"] = {slow};
    c.setup.workers["d"] = returns_json("3");
    c.rows = {"run dag_started",        "dispatched slow 1 {}", "dispatched a 1 {}",
              R"(completed a 1 {"v":1})", R"(completed slow 1 {"v":2})", R"(dispatched d 1 {"x":1,"y":2})",
              "completed d 1 3",        "run dag_completed"};
    // The batches are slow's dispatch, a's dispatch, a's completion written alone before the wait,
    // slow's completion together with d's dispatch, and d's completion.
    c.batches = {1, 1, 1, 2, 1};
    cases.push_back(std::move(c));
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup.journal = true;
    const auto out = test_support::run_workflow(std::move(c.setup));
    ASSERT_TRUE(out.finished);
    ASSERT_TRUE(out.result.has_value()) << out.result.error().text();
    EXPECT_EQ(out.result->status, DagStatus::completed);
    EXPECT_EQ(test_support::journal_texts(out.journal), c.rows);
    EXPECT_EQ(out.journal_batches, c.batches);
  }
}

// The edge is added by hand, without derivation, and carries two flows into the same field x along
// paths w and q, which a's output schema does not list. Validation reports two errors and the run
// is refused before dag_started, so there are no events, journal rows or worker calls.
TEST(DagExecutorTest, RefusesAGraphThatFailsValidationBeforeAnyEvent) {
  RunSetup setup;
  auto a = node("a");
  a.output_schema = read_json(R"({"type":"object","properties":{"v":{"type":"string"}}})");
  auto b = node("b");
  b.input_schema = read_json(R"({"type":"object","properties":{"x":{"type":"string"}}})");
  setup.graph = graph_with({a, b}, {});
  graph::DagEdgeInfo edge;
  edge.fields.push_back(graph::FieldFlow{"x", "a", {"w"}, "a.w"});
  edge.fields.push_back(graph::FieldFlow{"x", "a", {"q"}, "a.q"});
  ASSERT_TRUE(setup.graph.add_edge("a", "b", edge).has_value());
  setup.journal = true;
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.finished);
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error().code, FrameworkErrorCode::BindingSchemaMismatch);
  EXPECT_EQ(out.result.error().message, "DAG validation failed with 2 errors");
  ASSERT_TRUE(out.result.error().details.has_value());
  EXPECT_EQ((*out.result.error().details)["valid"], Json(false));
  EXPECT_EQ((*out.result.error().details)["errors"].size(), 2U);
  EXPECT_TRUE(out.events.empty());
  EXPECT_TRUE(out.journal.empty());
  EXPECT_TRUE(out.calls.empty());
}

// An error entry that names an edge makes the code BindingSchemaMismatch, while node-only entries
// give DagValidationFailed. The message counts errors only, so the warning is not counted, yet the
// details hold the whole report with the warning included.
TEST(DagExecutorTest, ValidationRefusalNamesTheCodeByItsEntries) {
  struct Case {
    std::string_view name;
    std::vector<agent_proto::ValidationReportEntry> errors;
    FrameworkErrorCode code;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"OneEdgeError", {agent_proto::ValidationReportEntry("x").with_edge("a", "b")},
       FrameworkErrorCode::BindingSchemaMismatch, "DAG validation failed with 1 errors"},
      {"TwoNodeErrors",
       {agent_proto::ValidationReportEntry("Source node 'a' not found"),
        agent_proto::ValidationReportEntry("Target node 'b' not found")},
       FrameworkErrorCode::DagValidationFailed, "DAG validation failed with 2 errors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_proto::ValidationReport report;
    for (auto entry : c.errors) report.add_error(std::move(entry));
    report.add_warning(agent_proto::ValidationReportEntry("a warning is not counted"));
    const FrameworkError error = validation_refusal(report);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.details, agent_proto::encoding::to_json(report));
    EXPECT_FALSE(error.retryable);
    EXPECT_FALSE(error.partial_output.has_value());
  }
}

// The limit is checked before the run starts, so no event or journal row is written.
TEST(DagExecutorTest, MaxParallelZeroIsRefusedWithoutEvents) {
  RunSetup setup;
  setup.graph = graph_with({node("a")}, {});
  setup.max_parallel = 0;
  setup.journal = true;
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error().code, FrameworkErrorCode::ProtoMalformedMessage);
  EXPECT_EQ(out.result.error().message, "max_parallel must be >= 1");
  EXPECT_TRUE(out.events.empty());
  EXPECT_TRUE(out.journal.empty());
}

// Runs of one layout share its graph, topology and plans, and each still runs on its own state:
// the same events and results as a run of its own graph, one after the other and on several
// threads; a graph with a cycle refuses every run of its layout alike; a limit of 0 is refused
// before the layout is looked at.
TEST(DagExecutorTest, RunsOfOneLayoutShareItAndKeepTheirOwnState) {
  // A lambda, so that each run on its own graph gets a fresh graph equal to the one inside the
  // layout.
  auto chain = [] { return graph_with({node("a"), node("b", {{"x", "a.v"}})}, {{"a", "b"}}); };
  auto setup_of = [](std::shared_ptr<const RunLayout> layout, int seed, int threads) {
    RunSetup setup;
    setup.layout = std::move(layout);
    setup.input = read_json(R"({"seed":)" + std::to_string(seed) + "}");
    setup.workers["a"] = returns_json(R"({"v":7})");
    setup.workers["b"] = test_support::echoes();
    setup.threads = threads;
    return setup;
  };
  // One layout serves all four runs. Each shared run must give the same result text as a run on
  // its own graph with the same seed and thread count.
  const auto layout = std::make_shared<const RunLayout>(chain());
  for (const int threads : {1, 4}) {
    for (const int seed : {1, 2}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", seed " + std::to_string(seed));
      const auto shared = test_support::run_workflow(setup_of(layout, seed, threads));
      RunSetup own = setup_of(nullptr, seed, threads);
      own.graph = chain();
      const auto alone = test_support::run_workflow(std::move(own));
      ASSERT_TRUE(shared.finished && alone.finished);
      ASSERT_TRUE(shared.result.has_value()) << shared.result.error().text();
      ASSERT_TRUE(alone.result.has_value()) << alone.result.error().text();
      EXPECT_EQ(test_support::result_text(*shared.result), test_support::result_text(*alone.result));
      // Six events: dag_started, two starts, two completions and dag_completed. The last one
      // carries this run's seed, so no state passes from one run to the next.
      EXPECT_EQ(test_support::event_texts(shared.events).size(), 6U);
      EXPECT_EQ(test_support::event_texts(shared.events).back(),
                R"({"results":{"a":{"v":7},"b":{"seed":)" + std::to_string(seed) + R"(,"x":7}},"type":"dag_completed"})");
    }
  }
  // plans() hands back the same object both times, so a layout's plans are built once and shared.
  auto plans = layout->plans();
  ASSERT_TRUE(plans.has_value());
  auto again = layout->plans();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(plans->get(), again->get());

  // The run on its own cyclic graph gives the refusal that every run of the layout must match in
  // code and message.
  graph::DagGraph cyclic = graph_with({node("a", {{"x", "b.v"}}), node("b", {{"y", "a.v"}})}, {{"a", "b"}, {"b", "a"}});
  RunSetup alone;
  alone.graph = cyclic;
  const auto expected = test_support::run_workflow(std::move(alone));
  ASSERT_FALSE(expected.result.has_value());
  const auto cyclic_layout = std::make_shared<const RunLayout>(std::move(cyclic));
  for (int run = 0; run < 2; ++run) {
    RunSetup setup;
    setup.layout = cyclic_layout;
    const auto out = test_support::run_workflow(std::move(setup));
    ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(out.result.error().code, expected.result.error().code);
    EXPECT_EQ(out.result.error().message, expected.result.error().message);
    EXPECT_TRUE(out.events.empty());
  }

  RunSetup zero;
  zero.layout = std::make_shared<const RunLayout>(chain());
  zero.max_parallel = 0;
  const auto refused = test_support::run_workflow(std::move(zero));
  ASSERT_FALSE(refused.result.has_value());
  EXPECT_EQ(refused.result.error().message, "max_parallel must be >= 1");
}

// max_parallel of 1 runs the nodes one at a time, so b completes before a starts, and a's failure
// does not drop b's result. The failed run is still a result, with status failed, not an error.
// dag_failed carries a's error, with b's result as the partial results.
TEST(DagExecutorTest, AFailedNodeFailsTheRunAndKeepsTheOtherResults) {
  RunSetup setup;
  // Without edges the order is the reverse of insertion: b, then a.
  setup.graph = graph_with({node("a"), node("b")}, {});
  setup.max_parallel = 1;
  setup.workers["a"] = test_support::fails(boom());
  setup.workers["b"] = returns_json(R"({"ok":true})");
  setup.journal = true;
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(test_support::event_texts(out.events),
            (Lines{test_support::started_text(out), R"({"node":"b","type":"node_started"})",
                   R"({"node":"b","result":{"ok":true},"type":"node_completed"})",
                   R"({"node":"a","type":"node_started"})",
                   R"({"error":)" + std::string(kBoom) + R"(,"node":"a","type":"node_failed"})",
                   R"({"error":)" + std::string(kBoom) + R"(,"partial_results":{"b":{"ok":true}},"type":"dag_failed"})"}));
  EXPECT_EQ(test_support::result_text(*out.result),
            R"({"cancelled_nodes":[],"node_attempt_counts":{"a":1,"b":1},"node_errors":{"a":)" + std::string(kBoom)
                + R"(},"node_results":{"b":{"ok":true}},"skipped_nodes":[],"status":"failed","total_cost":)"
                + std::string(kZeroCost) + R"(,"was_resumed":false})");
  // A failure row gives the node, the attempt and the error code in place of an output.
  EXPECT_EQ(test_support::journal_texts(out.journal),
            (Lines{"run dag_started", "dispatched b 1 {}", R"(completed b 1 {"ok":true})", "dispatched a 1 {}",
                   "failed a 1 WORKER_EXECUTION_ERROR", "run dag_failed"}));
}

// b runs first and fails with "first", then a fails with "second". Both errors are recorded, and
// dag_failed carries the earlier one.
TEST(DagExecutorTest, TheRunFailureCarriesTheFirstRecordedError) {
  RunSetup setup;
  setup.graph = graph_with({node("a"), node("b")}, {});
  setup.max_parallel = 1;
  setup.workers["a"] = test_support::fails(FrameworkError(FrameworkErrorCode::WorkerExecutionError, "second"));
  setup.workers["b"] = test_support::fails(FrameworkError(FrameworkErrorCode::WorkerExecutionError, "first"));
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->status, DagStatus::failed);
  EXPECT_EQ(out.result->node_errors.size(), 2U);
  const auto& end = std::get<DagEvent::DagFailed>(out.events.back());
  EXPECT_EQ(end.error.message, "first");
}

// a and b are seeded with results, so only c's worker is called, and its input x is b's seeded v.
// The seed zz names no node and does not appear in dag_completed's results. b has no attempt count
// because it is neither seeded with one nor run.
TEST(DagExecutorTest, AResumedRunStartsFromItsSeeds) {
  RunSetup setup;
  setup.graph = graph_with({node("a"), node("b", {{"v", "a.v"}}), node("c", {{"x", "b.v"}})}, {{"a", "b"}, {"b", "c"}});
  setup.workers["c"] = test_support::echoes();
  setup.seeded_results = std::map<std::string, Json>{{"a", read_json(R"({"v":1})")}, {"b", read_json(R"({"v":2})")},
                                                     {"zz", Json(5)}};
  setup.seeded_attempt_counts = std::map<std::string, std::uint32_t>{{"a", 2}, {"c", 2}};
  setup.journal = true;
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(test_support::called_workers(out.calls), (Lines{"c"}));
  EXPECT_EQ(test_support::event_texts(out.events),
            (Lines{test_support::started_text(out), R"({"node":"c","type":"node_started"})",
                   R"({"node":"c","result":{"x":2},"type":"node_completed"})",
                   R"({"results":{"a":{"v":1},"b":{"v":2},"c":{"x":2}},"type":"dag_completed"})"}));
  EXPECT_TRUE(out.result->was_resumed);
  EXPECT_EQ(out.result->node_attempt_counts, (std::map<std::string, std::uint32_t>{{"a", 2}, {"c", 3}}));
  // c's attempts go on after the two it was seeded with.
  EXPECT_EQ(test_support::journal_texts(out.journal),
            (Lines{"run dag_started", R"(dispatched c 3 {"x":2})", R"(completed c 3 {"x":2})", "run dag_completed"}));
}

TEST(DagExecutorTest, AResumedRunNumbersItsAttemptsAfterTheSeededOnes) {
  // Each node's journal rows and its count go on after its seeded attempts; a retry limit counts
  // only the attempts of this run (b retries although its seeded count exceeds its limit).
  const auto retried = [](std::string name, std::uint32_t max_attempts) {
    auto info = node(std::move(name));
    info.retry.max_attempts = max_attempts;
    info.retry.backoff_ms = 1;
    return info;
  };
  // c's input fails its schema, so its worker is never called.
  auto checked = node("c", {{"v", "d.x"}});
  checked.input_schema = read_json(R"({"type":"object","properties":{"v":{"type":"string"}}})");
  RunSetup setup;
  // d runs first because c waits on it, and c's input {"v":1} fails its string schema at attempt
  // 3. b, seeded at 4 with a limit of 2, is dispatched at 5, fails with a retryable error and
  // completes at 6. a, seeded at 1 with a limit of 1, runs once as attempt 2, and its failure
  // fails the run.
  setup.graph = graph_with({retried("a", 1), retried("b", 2), checked, node("d")}, {{"d", "c"}});
  setup.max_parallel = 1;
  setup.workers["a"] = test_support::fails(boom());
  setup.workers["b"] = {WorkerStep{WorkerStep::Error{test_support::retryable_error("flaky")}},
                        WorkerStep{WorkerStep::Output{Json(5)}}};
  setup.workers["d"] = returns_json(R"({"x":1})");
  setup.seeded_attempt_counts = std::map<std::string, std::uint32_t>{{"a", 1}, {"b", 4}, {"c", 2}, {"gone", 9}};
  setup.journal = true;
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().text();
  // One at a time: d (c waits for it), then c, b and a.
  EXPECT_EQ(test_support::journal_texts(out.journal),
            (Lines{"run dag_started", "dispatched d 1 {}", R"(completed d 1 {"x":1})",
                   "failed c 3 WORKER_INPUT_VALIDATION_FAILED", "dispatched b 5 {}", "completed b 6 5",
                   "dispatched a 2 {}", "failed a 2 WORKER_EXECUTION_ERROR", "run dag_failed"}));
  // The seed gone names no node, yet it keeps its count of 9 in the result, while d, which was not
  // seeded, starts at 1.
  EXPECT_EQ(test_support::called_workers(out.calls), (Lines{"d", "b", "b", "a"}));
  // c failed before its worker was called: its count stays the seeded one.
  EXPECT_EQ(out.result->node_attempt_counts,
            (std::map<std::string, std::uint32_t>{{"a", 2}, {"b", 6}, {"c", 2}, {"d", 1}, {"gone", 9}}));
}

// The cost source's usage is reported unchanged as the run's total cost.
TEST(DagExecutorTest, TheCostSourceGivesTheTotalCost) {
  RunSetup setup;
  setup.graph = graph_with({node("a")}, {});
  setup.workers["a"] = returns_json("1");
  setup.cost = agent_proto::UsageStats{10, 20, 1, 2, 0.5};
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->total_cost, (agent_proto::UsageStats{10, 20, 1, 2, 0.5}));
}

// Without an event reader no events are collected, yet the result equals that of a run with a
// reader, so the result does not depend on anyone reading the events.
TEST(DagExecutorTest, ARunWithoutEventReaderReturnsTheSameResult) {
  const auto run = [](bool reader) {
    RunSetup setup;
    setup.graph = graph_with({node("a"), node("b", {{"x", "a.v"}})}, {{"a", "b"}});
    setup.workers["a"] = returns_json(R"({"v":3})");
    setup.workers["b"] = test_support::echoes();
    setup.no_event_reader = !reader;
    return test_support::run_workflow(std::move(setup));
  };
  const auto with_reader = run(true);
  const auto without_reader = run(false);
  ASSERT_TRUE(without_reader.finished);
  ASSERT_TRUE(with_reader.result.has_value());
  ASSERT_TRUE(without_reader.result.has_value());
  EXPECT_EQ(*with_reader.result, *without_reader.result);
  EXPECT_EQ(with_reader.result->status, DagStatus::completed);
  EXPECT_TRUE(without_reader.events.empty());
}

// A limit of 0 ends the run at once, and 30 ms ends it while a hangs. Either way the run is
// cancelled with reason timeout, and the expected result has no results, cancelled nodes or
// attempt counts. Every call that was made was aborted.
TEST(DagExecutorTest, APassedTimeLimitCancelsTheRunAndAbortsItsWorkers) {
  struct Case {
    std::string_view name;
    std::uint64_t limit_ms;
  };
  const std::vector<Case> cases = {{"ZeroLimit", 0}, {"LimitWhileAWorkerHangs", 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunSetup setup;
    setup.graph = graph_with({node("a")}, {});
    setup.workers["a"] = {hang()};
    setup.dag_timeout_ms = c.limit_ms;
    const auto out = test_support::run_workflow(std::move(setup));
    ASSERT_TRUE(out.finished);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(test_support::event_texts({out.events.back()}),
              (Lines{R"({"partial_results":{},"reason":"timeout","type":"dag_cancelled"})"}));
    EXPECT_EQ(test_support::result_text(*out.result),
              R"({"cancelled_nodes":[],"node_attempt_counts":{},"node_errors":{},"node_results":{},)"
              R"("skipped_nodes":[],"status":"cancelled","total_cost":)" + std::string(kZeroCost)
                  + R"(,"was_resumed":false})");
    EXPECT_EQ(out.aborted_calls, out.calls.size());
  }
}

// The third event is a's start, so the cancellation comes with both hanging workers dispatched.
// Nodes still running are put in neither cancelled_nodes nor skipped_nodes, and both calls are
// aborted.
TEST(DagExecutorTest, ACancellationWhileTwoDispatchesRunLeavesThemInNoList) {
  RunSetup setup;
  setup.graph = graph_with({node("a"), node("b")}, {});
  setup.workers["a"] = {hang()};
  setup.workers["b"] = {hang()};
  setup.cancel = test_support::CancelWhen::on_events(3);
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(test_support::event_texts(out.events),
            (Lines{test_support::started_text(out), R"({"node":"b","type":"node_started"})", R"({"node":"a","type":"node_started"})",
                   R"({"partial_results":{},"reason":"user_cancelled","type":"dag_cancelled"})"}));
  EXPECT_EQ(out.result->status, DagStatus::cancelled);
  EXPECT_TRUE(out.result->cancelled_nodes.empty());
  EXPECT_TRUE(out.result->skipped_nodes.empty());
  EXPECT_TRUE(out.result->node_results.empty());
  EXPECT_EQ(out.aborted_calls, 2U);
}

// dag_started is still sent before dag_cancelled, and no worker is called.
TEST(DagExecutorTest, ACancellationBeforeTheRunEndsItBeforeAnyDispatch) {
  RunSetup setup;
  setup.graph = graph_with({node("a")}, {});
  setup.workers["a"] = returns_json("1");
  setup.cancel_before_run = true;
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->status, DagStatus::cancelled);
  EXPECT_TRUE(out.calls.empty());
  EXPECT_EQ(test_support::event_texts(out.events),
            (Lines{test_support::started_text(out),
                   R"({"partial_results":{},"reason":"user_cancelled","type":"dag_cancelled"})"}));
}

// Each case cancels while the run waits in a different place and expects it to end with
// user_cancelled, with the events before that given per case.
TEST(DagExecutorTest, ACancellationStopsTheRunAtEveryWaitPoint) {
  struct Case {
    std::string_view name;
    RunSetup setup;
    Lines events;
  };
  std::vector<Case> cases;
  {
    Case c{"WaitingForAWorker", {}, {}};
    c.setup.workers["a"] = {WorkerStep{WorkerStep::Hang{}, {}, true}};
    c.events = {R"({"node":"a","type":"node_started"})"};
    cases.push_back(std::move(c));
  }
  {
    // Cancels on the third event, the retryable node_failed, while the run sleeps through the
    // hour-long backoff before attempt two.
    Case c{"SleepingBeforeARetry", {}, {}};
    c.setup.workers["a"] = test_support::fails(test_support::retryable_error("again"));
    c.setup.cancel = test_support::CancelWhen::on_events(3);
    c.events = {R"({"node":"a","type":"node_started"})",
                R"({"error":{"code":"WORKER_EXECUTION_ERROR","message":"again","retryable":true},"node":"a",)"
                R"("type":"node_failed"})"};
    cases.push_back(std::move(c));
  }
  {
    Case c{"WritingAJournalRow", {}, {}};
    c.setup.workers["a"] = returns_json("1");
    c.setup.journal = true;
    c.setup.cancel = test_support::CancelWhen::on_journal_row(1);
    c.events = {R"({"node":"a","type":"node_started"})"};
    cases.push_back(std::move(c));
  }
  {
    // The idle tick of 600000 ms is ten minutes, and the cancellation at a's start has to end that
    // sleep.
    Case c{"SleepingForTheIdleTick", {}, {}};
    c.setup.workers["a"] = {hang()};
    c.setup.idle_tick_ms = 600000;
    c.setup.cancel = test_support::CancelWhen::on_events(2);
    c.events = {R"({"node":"a","type":"node_started"})"};
    cases.push_back(std::move(c));
  }
  {
    // The cancellation after 30 ms ends a run that waits for room in a queue that holds one event.
    // No node event is expected between dag_started and dag_cancelled.
    Case c{"WaitingForRoomInTheEventQueue", {}, {}};
    c.setup.workers["a"] = returns_json("1");
    c.setup.queue_capacity = 1;
    c.setup.cancel = test_support::CancelWhen::after_ms(std::chrono::milliseconds(30), true);
    cases.push_back(std::move(c));
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup.graph = graph_with({node("a")}, {});
    // get_node gives a const node, so the cast is what lets the setup's graph have its retry
    // policy changed before the run. Three attempts with an hour of backoff make any retry wait
    // far longer than the test runs.
    auto& retry = const_cast<agent_proto::RetryPolicy&>(c.setup.graph.get_node("a")->retry);
    retry.max_attempts = 3;
    retry.backoff_ms = 3600000;
    const auto out = test_support::run_workflow(std::move(c.setup));
    ASSERT_TRUE(out.finished);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->status, DagStatus::cancelled);
    Lines expected{test_support::started_text(out)};
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    expected.push_back(R"({"partial_results":{},"reason":"user_cancelled","type":"dag_cancelled"})");
    EXPECT_EQ(test_support::event_texts(out.events), expected);
  }
}

// Takes every span and event up to INFO, and keeps, as texts, the spans that end in the trace it
// watches: the name, the fields in braces and, after "<", the parent's name ("node{node=a,
// worker=a,attempt=1}<run").
class SpanRecorder final : public agent_log::Subscriber {
 public:
  // Spans and events up to INFO are enabled: a level is enabled when its verbosity is at most
  // INFO's.
  std::uint8_t max_verbosity() const noexcept override { return agent_log::verbosity(agent_log::Level::info); }
  bool enabled(agent_log::Level level, std::string_view) const noexcept override {
    return agent_log::verbosity(level) <= max_verbosity();
  }
  // Events are accepted but not kept; only ending spans are recorded.
  void on_event(const agent_log::Event&) override {}
  void on_span_end(const std::shared_ptr<const agent_log::SpanData>& span, agent_log::Timestamp) override {
    std::lock_guard lock(mutex_);
    // Spans of any other trace are ignored. The check is made under the lock because spans may end
    // on other threads while watch() changes the trace.
    if (span->trace_id != watched_) return;
    std::string text(span->name);
    text += '{';
    for (std::size_t i = 0; i < span->fields.size(); ++i) {
      if (i > 0) text += ',';
      text += span->fields[i].name + '=';
      // String fields are added as they are, bools as true or false, and any other alternative
      // through std::to_string, which accepts only numeric types.
      std::visit(
          [&text](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::string>) {
              text += value;
            } else if constexpr (std::is_same_v<T, bool>) {
              text += value ? "true" : "false";
            } else {
              text += std::to_string(value);
            }
          },
          span->fields[i].value);
    }
    text += "}<";
    // A root span has no parent, so its text ends with "<" and nothing after it.
    if (span->parent) text += span->parent->name;
    ended_.push_back(std::move(text));
  }

  // Watches the trace of `root` from now on, forgetting what was kept.
  void watch(const agent_log::SpanContext& root) {
    std::lock_guard lock(mutex_);
    watched_ = root.data()->trace_id;
    ended_.clear();
  }
  Lines take() {
    std::lock_guard lock(mutex_);
    // Hands back what was kept and leaves the list empty for the next case.
    return std::exchange(ended_, {});
  }

 private:
  std::mutex mutex_;
  agent_log::TraceId watched_{};
  Lines ended_;
};

// The process's subscriber, installed at the first use.
SpanRecorder& span_recorder() {
  // The static's initialiser creates and chains the recorder once, on the first call, and later
  // calls return the same recorder.
  static const std::shared_ptr<SpanRecorder> installed = [] {
    auto made = std::make_shared<SpanRecorder>();
    // The test program's subscriber is the log capture's; it hands the spans on.
    agent_proto::test_support::log_capture_detail::forwarder().chain(made);
    return made;
  }();
  return *installed;
}

// A run opens a run span under the given parent, with dag_id, durable and resumed fields, and one
// node span per worker call, numbered by attempt. Spans are recorded as they end, so the node
// spans come before the run span.
TEST(DagExecutorTest, ARunIsASpanUnderItsParentAndEachWorkerCallASpanUnderTheRun) {
  const auto retried = [](graph::DagNodeInfo info, std::optional<std::uint64_t> timeout_ms) {
    info.retry.max_attempts = 2;
    info.retry.backoff_ms = 1;
    info.timeout_ms = timeout_ms;
    return info;
  };
  const WorkerStep flaky{WorkerStep::Error{test_support::retryable_error("flaky")}};
  const WorkerStep output{WorkerStep::Output{Json(5)}};
  struct Case {
    std::string_view name;
    RunSetup setup;
    Lines spans;
  };
  std::vector<Case> cases;
  {
    Case c{"ChainOfTwo", {}, {}};
    c.setup.graph = graph_with({node("a"), node("b", {{"x", "a.v"}})}, {{"a", "b"}});
    c.setup.workers["a"] = returns_json(R"({"v":7})");
    c.setup.workers["b"] = test_support::echoes();
    c.spans = {"node{node=a,worker=a,attempt=1}<run", "node{node=b,worker=b,attempt=1}<run",
               "run{dag_id=r1,durable=false,resumed=false}<request"};
    cases.push_back(std::move(c));
  }
  {
    Case c{"RetriedFirstCallWithAJournal", {}, {}};
    // No time limit here; the next case sets one, so retries are checked both with and without it.
    c.setup.graph = graph_with({retried(node("a"), std::nullopt)}, {});
    c.setup.workers["a"] = {flaky, output};
    // The journal makes the run durable, as the run span's durable field shows.
    c.setup.journal = true;
    c.spans = {"node{node=a,worker=a,attempt=1}<run", "node{node=a,worker=a,attempt=2}<run",
               "run{dag_id=r1,durable=true,resumed=false}<request"};
    cases.push_back(std::move(c));
  }
  {
    Case c{"RetriedUnderATimeLimit", {}, {}};
    c.setup.graph = graph_with({retried(node("a"), 60000)}, {});
    c.setup.workers["a"] = {flaky, output};
    c.spans = {"node{node=a,worker=a,attempt=1}<run", "node{node=a,worker=a,attempt=2}<run",
               "run{dag_id=r1,durable=false,resumed=false}<request"};
    cases.push_back(std::move(c));
  }
  {
    // a is seeded with its result, so only b runs, and its attempt number goes on from the two
    // seeded attempts; resumed is true.
    Case c{"ResumedAfterSeededAttempts", {}, {}};
    c.setup.graph = graph_with({node("a"), node("b", {{"x", "a.v"}})}, {{"a", "b"}});
    c.setup.workers["b"] = test_support::echoes();
    c.setup.seeded_results = std::map<std::string, Json>{{"a", read_json(R"({"v":1})")}};
    c.setup.seeded_attempt_counts = std::map<std::string, std::uint32_t>{{"a", 1}, {"b", 2}};
    c.spans = {"node{node=b,worker=b,attempt=3}<run", "run{dag_id=r1,durable=false,resumed=true}<request"};
    cases.push_back(std::move(c));
  }
  SpanRecorder& recorder = span_recorder();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A root request span with no parent. The recorder watches its trace, and the run's spans join
    // that trace through parent_span.
    auto request = agent_log::Span::open(agent_log::Level::info, "quelmo", "request", {}, agent_log::SpanContext());
    recorder.watch(request.context());
    c.setup.parent_span = request.context();
    // The run id becomes the run span's dag_id field.
    c.setup.run_id = "r1";
    const auto out = test_support::run_workflow(std::move(c.setup));
    ASSERT_TRUE(out.finished);
    ASSERT_TRUE(out.result.has_value()) << out.result.error().text();
    EXPECT_EQ(out.result->status, DagStatus::completed);
    EXPECT_EQ(recorder.take(), c.spans);
  }
}

}  // namespace
}  // namespace agent_dag::execution
