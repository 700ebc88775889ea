// The main scheduling loop, seen through whole runs: parallelism, conditions, the on_failure()
// rule, abnormal ends of worker and dispatch tasks, unschedulable nodes and loop members.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "support/graph_builder.hpp"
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

// The position of the first event of `type` about `node_name`, or the number of events.
std::size_t position_of(const std::vector<DagEvent>& events, std::string_view type, std::string_view node_name) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Each event is encoded to JSON to read its type and node. Events without a node field only
    // match an empty node_name.
    const Json json = agent_proto::encoding::to_json(events[i]);
    if (json["type"] == type && json.value("node", "") == node_name) return i;
  }
  // The number of events stands for "not found", which is larger than any real position.
  return events.size();
}

// A loop from `head` to `tail` that ends after its first iteration.
agent_proto::LoopConfig loop_between(std::string head, std::string tail) {
  agent_proto::LoopConfig loop;
  loop.between = {std::move(head), std::move(tail)};
  // The condition "true" and a limit of 1 give exactly one iteration.
  loop.condition = "true";
  loop.max_iterations = 1;
  return loop;
}

TEST(MainLoopTest, MaxParallelBoundsTheRunningNodes) {
  RunSetup setup;
  setup.graph = graph_with({node("a"), node("b"), node("c")}, {});
  // Three independent nodes, each answering after 5 ms, with room for only two at a time.
  setup.max_parallel = 2;
  for (const char* name : {"a", "b", "c"}) {
    setup.workers[name] = {WorkerStep{WorkerStep::Output{Json(1)}, std::chrono::milliseconds(5)}};
  }
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->status, DagStatus::completed);
  // c and b start at once; a only after one of them completed.
  EXPECT_EQ(position_of(out.events, "node_started", "c"), 1U);
  EXPECT_EQ(position_of(out.events, "node_started", "b"), 2U);
  const std::size_t a_started = position_of(out.events, "node_started", "a");
  // a must start after the earlier of b's and c's completions, since it waits for a free slot.
  EXPECT_GT(a_started, std::min(position_of(out.events, "node_completed", "b"),
                                position_of(out.events, "node_completed", "c")));
  // 1 dag_started + 3 node_started + 3 node_completed + 1 dag_completed = 8. The total also proves
  // a started, since a missing a would leave position_of at the event count.
  EXPECT_EQ(out.events.size(), 8U);
}

TEST(MainLoopTest, AFalseConditionSkipsTheNodeAndItsDependents) {
  RunSetup setup;
  auto b = node("b");
  // The spaces around the expression are kept and show up verbatim in the skip reason.
  b.condition = " a.v == 2 ";
  setup.graph = graph_with({node("a"), b, node("c", {{"x", "b.v"}})}, {{"a", "b"}, {"b", "c"}});
  // a returns v=1, so " a.v == 2 " is false and b is skipped; c is skipped in turn because its
  // upstream b was skipped.
  setup.workers["a"] = returns_json(R"({"v":1})");
  setup.journal = true;
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(test_support::event_texts(out.events),
            (Lines{test_support::started_text(out), R"({"node":"a","type":"node_started"})",
                   R"({"node":"a","result":{"v":1},"type":"node_completed"})",
                   R"({"node":"b","reason":"condition ' a.v == 2 ' evaluated to false","type":"node_skipped"})",
                   R"({"node":"c","reason":"upstream node 'b' was skipped","type":"node_skipped"})",
                   R"({"results":{"a":{"v":1}},"type":"dag_completed"})"}));
  // skipped_nodes lists b then c, in the order they were skipped.
  EXPECT_EQ(out.result->skipped_nodes, (Lines{"b", "c"}));
  // Skips write no journal rows. a's dispatch row shows {} because a has no bindings.
  EXPECT_EQ(test_support::journal_texts(out.journal),
            (Lines{"run dag_started", "dispatched a 1 {}", R"(completed a 1 {"v":1})", "run dag_completed"}));
}

TEST(MainLoopTest, AConditionThatCannotBeDecidedLetsTheNodeRun) {
  RunSetup setup;
  auto a = node("a");
  // "and(true)" gives `and` one argument where it needs two, so it cannot be evaluated; the node
  // runs anyway instead of being skipped.
  a.condition = "and(true)";
  setup.graph = graph_with({a}, {});
  setup.workers["a"] = returns_json("1");
  // The capture collects warn-level log lines while the run happens.
  const agent_proto::test_support::LogCapture log(agent_log::Level::warn);
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->status, DagStatus::completed);
  EXPECT_EQ(test_support::called_workers(out.calls), (Lines{"a"}));
  const auto lines = log.lines();
  // Exactly one warning, with the node name and the parse error as structured fields.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].target, "agent_dag::execution");
  EXPECT_EQ(lines[0].message, "Condition evaluation failed, proceeding");
  EXPECT_EQ(lines[0].fields, (std::map<std::string, std::string, std::less<>>{
                                 {"node", "a"}, {"error", "[BindingParseError] expected exactly two arguments, got 1"}}));
}

TEST(MainLoopTest, ARecoveryOnlyNodeRunsOnlyAfterAFailure) {
  struct Case {
    std::string_view name;
    bool a_fails;
    std::vector<std::pair<std::string, std::string>> bindings;
    bool handler_runs;
  };
  // A handler whose every binding is on_failure() runs only if a referenced upstream failed. One
  // ordinary field reference, or no bindings at all, lets it run after a success.
  const std::vector<Case> cases = {
      {"OnlyOnFailureUpstreamCompleted", false, {{"e", "on_failure(a).error"}}, false},
      {"OnlyOnFailureUpstreamFailed", true, {{"e", "on_failure(a).error"}}, true},
      {"OnFailureAndAFieldReference", false, {{"e", "on_failure(a).error"}, {"v", "a.v"}}, true},
      {"NoBindings", false, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunSetup setup;
    auto handler = node("h");
    // Bindings are parsed from their text as the Binding is built.
    for (const auto& [field, text] : c.bindings) handler.bindings.emplace(field, agent_proto::Binding(text));
    setup.graph = graph_with({node("a"), handler}, {{"a", "h"}});
    // On failure, a gets a non-retryable error, so the handler sees it after one attempt.
    setup.workers["a"] = c.a_fails ? test_support::fails(FrameworkError(FrameworkErrorCode::WorkerExecutionError, "x"))
                                   : returns_json(R"({"v":1})");
    setup.workers["h"] = test_support::echoes();
    const auto out = test_support::run_workflow(std::move(setup));
    ASSERT_TRUE(out.result.has_value());
    const auto called = test_support::called_workers(out.calls);
    const bool ran = std::find(called.begin(), called.end(), "h") != called.end();
    EXPECT_EQ(ran, c.handler_runs);
    if (!c.handler_runs) {
      // The skip event comes second to last, just before the run's final event.
      EXPECT_EQ(test_support::event_texts({out.events[out.events.size() - 2]}),
                (Lines{R"({"node":"h","reason":"every binding is an on_failure() handler but no referenced upstream )"
                       R"(node failed","type":"node_skipped"})"}));
    }
  }
}

TEST(MainLoopTest, AFailureHandlerReceivesTheFailureRecord) {
  RunSetup setup;
  // The handler reads three parts of a's failure record: the error, its partial output, and the
  // attempt count.
  setup.graph = graph_with({node("a"), node("h", {{"e", "on_failure(a).error"}, {"p", "on_failure(a).partial_output"},
                                                   {"n", "on_failure(a).attempt_count"}})},
                           {{"a", "h"}});
  FrameworkError error(FrameworkErrorCode::WorkerExecutionError, "x");
  // The partial output rides on the error; it appears both inside "e" and on its own as "p".
  error.partial_output = read_json(R"({"done":1})");
  setup.workers["a"] = test_support::fails(error);
  setup.workers["h"] = test_support::echoes();
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  // The run still fails: nothing takes a recorded error away.
  EXPECT_EQ(out.result->status, DagStatus::failed);
  EXPECT_EQ(out.result->node_results.at("h"),
            read_json(R"({"e":{"code":"WORKER_EXECUTION_ERROR","message":"x","partial_output":{"done":1},)"
                      R"("retryable":false},"n":1,"p":{"done":1}})"));
}

TEST(MainLoopTest, AnAbnormalEndFailsTheNodeWithoutRetry) {
  struct Case {
    std::string_view name;
    WorkerStep step;
    std::optional<std::uint64_t> timeout_ms;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"TheWorkerTaskThrows", WorkerStep{WorkerStep::Throw{"boom"}}, std::nullopt, "Worker task panicked: boom"},
      {"TheWorkerTaskThrowsUnderATimeLimit", WorkerStep{WorkerStep::Throw{"boom"}}, 60000, "Worker task panicked: boom"},
      {"TheInvokerThrows", WorkerStep{WorkerStep::InvokerThrows{"bang"}}, std::nullopt, "Dispatch task panicked: bang"},
      {"TheInvokerThrowsUnderATimeLimit", WorkerStep{WorkerStep::InvokerThrows{"bang"}}, 60000,
       "Dispatch task panicked: bang"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunSetup setup;
    auto a = node("a");
    // Three attempts are allowed, yet an abnormal end must not use any of the others.
    a.retry.max_attempts = 3;
    a.retry.backoff_ms = 1;
    // The cases run with and without a node time limit, which shows the time-limited path reports
    // the same message.
    a.timeout_ms = c.timeout_ms;
    setup.graph = graph_with({a}, {});
    setup.workers["a"] = {c.step};
    const auto out = test_support::run_workflow(std::move(setup));
    ASSERT_TRUE(out.result.has_value());
    ASSERT_EQ(out.result->node_errors.count("a"), 1U);
    const FrameworkError& error = out.result->node_errors.at("a");
    EXPECT_EQ(error.code, FrameworkErrorCode::WorkerExecutionError);
    // A throwing task reports as "Worker task panicked", while a throwing invoker reports as
    // "Dispatch task panicked".
    EXPECT_EQ(error.message, c.message);
    EXPECT_FALSE(error.retryable);
    EXPECT_EQ(out.calls.size(), 1U);
    // One call and an attempt count of 1: no retry followed.
    EXPECT_EQ(out.result->node_attempt_counts.at("a"), 1U);
  }
}

TEST(MainLoopTest, NodesThatCanNeverBeScheduledFailTheRun) {
  RunSetup setup;
  // The loop pair is given against the edge: its tail comes first, so neither can ever start.
  setup.graph = graph_with({node("t"), node("h")}, {{"t", "h"}});
  // loop_between("h", "t") declares h as head, but the only edge runs t→h.
  setup.graph.set_loops({loop_between("h", "t")});
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->status, DagStatus::failed);
  EXPECT_TRUE(out.calls.empty());
  // The R"j(...)j" delimiter is needed because the message contains )" which would end a plain R"(
  // literal early. t fails first, then h, and dag_failed carries t's error with no partial
  // results.
  EXPECT_EQ(test_support::event_texts(out.events),
            (Lines{test_support::started_text(out),
                   R"j({"error":{"code":"DAG_VALIDATION_FAILED","message":"Node 't' could not be scheduled )j"
                   R"j((predecessors never settled)","retryable":false},"node":"t","type":"node_failed"})j",
                   R"j({"error":{"code":"DAG_VALIDATION_FAILED","message":"Node 'h' could not be scheduled )j"
                   R"j((predecessors never settled)","retryable":false},"node":"h","type":"node_failed"})j",
                   R"j({"error":{"code":"DAG_VALIDATION_FAILED","message":"Node 't' could not be scheduled )j"
                   R"j((predecessors never settled)","retryable":false},"partial_results":{},"type":"dag_failed"})j"}));
}

TEST(MainLoopTest, EventsCarryTheNodesScope) {
  RunSetup setup;
  auto a = node("a");
  // The scope is set per node and is copied into that node's events.
  a.scope = Lines{"team"};
  auto b = node("b");
  b.scope = Lines{"team", "sub"};
  b.condition = "false";
  setup.graph = graph_with({a, b}, {{"a", "b"}});
  setup.workers["a"] = returns_json("1");
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  // Node events, including the skip, carry their node's scope, while dag_completed has none.
  EXPECT_EQ(test_support::event_texts(out.events),
            (Lines{test_support::started_text(out), R"({"node":"a","scope":["team"],"type":"node_started"})",
                   R"({"node":"a","result":1,"scope":["team"],"type":"node_completed"})",
                   R"({"node":"b","reason":"condition 'false' evaluated to false","scope":["team","sub"],)"
                   R"("type":"node_skipped"})",
                   R"({"results":{"a":1},"type":"dag_completed"})"}));
}

// A sleeping main loop is woken by every event it waits for, each through a signal of its own:
// with an idle tick far longer than the time bound, a run whose loop only noticed one of these
// events by polling would not end within the bound.
TEST(MainLoopTest, EveryEventWakesTheSleepingLoopWithoutATick) {
  // Each delayed step waits 20 ms before it answers.
  constexpr std::chrono::milliseconds kDelay{20};
  // Builds a one-step script that gives `value` after the delay.
  const auto late = [kDelay](Json value) { return test_support::WorkerScript{WorkerStep{WorkerStep::Output{std::move(value)}, kDelay}}; };
  const test_support::WorkerScript hangs = {WorkerStep{WorkerStep::Hang{}}};
  struct Case {
    std::string_view name;
    std::function<void(RunSetup&)> arrange;
    DagStatus status;
    // The node whose error the run ends with, and that error.
    std::optional<std::pair<std::string, FrameworkError>> failure;
  };
  std::vector<Case> cases;
  // Each of the three chained dispatches completes late, so the loop must be woken by each
  // completion to dispatch the next.
  cases.push_back({"AChainOfLateDispatches", [&](RunSetup& setup) {
                     setup.graph = graph_with({node("a"), node("b"), node("c")}, {{"a", "b"}, {"b", "c"}});
                     for (const char* name : {"a", "b", "c"}) setup.workers[name] = late(Json(1));
                   }, DagStatus::completed, std::nullopt});
  // With max_parallel 1, each completion must wake the loop to start the next waiting node.
  cases.push_back({"NodesWaitingForRoomUnderMaxParallel", [&](RunSetup& setup) {
                     setup.graph = graph_with({node("a"), node("b"), node("c")}, {});
                     setup.max_parallel = 1;
                     for (const char* name : {"a", "b", "c"}) setup.workers[name] = late(Json(1));
                   }, DagStatus::completed, std::nullopt});
  // src's late output creates three fan-out instances of n, which the loop must schedule without a
  // tick.
  cases.push_back({"LateFanOutInstances", [&](RunSetup& setup) {
                     setup.graph = graph_with({node("src"), node("n", {{"x", R"(each("src.items"))"}})}, {{"src", "n"}});
                     setup.workers["src"] = late(read_json(R"({"items":[1,2,3]})"));
                     setup.workers["n"] = late(Json(1));
                   }, DagStatus::completed, std::nullopt});
  // The first attempt fails retryable after 20 ms; the retry is due after a 20 ms backoff, and
  // that deadline alone must wake the loop.
  cases.push_back({"ARetryAfterItsBackoff", [&](RunSetup& setup) {
                     auto a = node("a");
                     a.retry.max_attempts = 2;
                     a.retry.backoff_ms = 20;
                     setup.graph = graph_with({a, node("b")}, {{"a", "b"}});
                     setup.workers["a"] = {WorkerStep{WorkerStep::Error{test_support::retryable_error("again")}, kDelay},
                                           WorkerStep{WorkerStep::Output{Json(1)}, kDelay}};
                     setup.workers["b"] = late(Json(2));
                   }, DagStatus::completed, std::nullopt});
  // A hanging worker under a 20 ms node limit fails with WorkerTimeout and a message naming the
  // limit.
  cases.push_back({"ANodeTimeLimit", [&](RunSetup& setup) {
                     auto a = node("a");
                     a.timeout_ms = 20;
                     setup.graph = graph_with({a}, {});
                     setup.workers["a"] = hangs;
                   }, DagStatus::failed,
                   std::pair{std::string("a"), FrameworkError(FrameworkErrorCode::WorkerTimeout,
                                                              "Worker 'a' exceeded per-node timeout of 20ms")}});
  // The throw comes after the delay, so the loop must wake on an abnormal end as well.
  cases.push_back({"AWorkerThatThrowsLate", [&](RunSetup& setup) {
                     setup.graph = graph_with({node("a")}, {});
                     setup.workers["a"] = {WorkerStep{WorkerStep::Throw{"boom"}, kDelay}};
                   }, DagStatus::failed,
                   std::pair{std::string("a"),
                             FrameworkError(FrameworkErrorCode::WorkerExecutionError, "Worker task panicked: boom")}});
  // h, t and `after` all answer late; the loop must be woken through the loop construct and after
  // it.
  cases.push_back({"ALoopConstructFollowedByALateNode", [&](RunSetup& setup) {
                     setup.graph = graph_with({node("h"), node("t"), node("after")}, {{"h", "t"}, {"t", "after"}});
                     setup.graph.set_loops({loop_between("h", "t")});
                     for (const char* name : {"h", "t", "after"}) setup.workers[name] = late(Json(1));
                   }, DagStatus::completed, std::nullopt});
  // The 20 ms run limit, with a hanging worker, cancels the run.
  cases.push_back({"TheRunTimeLimit", [&](RunSetup& setup) {
                     setup.graph = graph_with({node("a")}, {});
                     setup.workers["a"] = hangs;
                     setup.dag_timeout_ms = 20;
                   }, DagStatus::cancelled, std::nullopt});
  cases.push_back({"TheCancellationSignal", [&](RunSetup& setup) {
                     setup.graph = graph_with({node("a")}, {});
                     setup.workers["a"] = hangs;
                     // An external cancellation after 20 ms must wake the loop and cancel the run.
                     setup.cancel = test_support::CancelWhen::after_ms(kDelay, false);
                   }, DagStatus::cancelled, std::nullopt});
  cases.push_back({"LateDispatchesFinishingOnSeveralThreads", [&](RunSetup& setup) {
                     std::vector<graph::DagNodeInfo> nodes;
                     for (int i = 0; i < 8; ++i) nodes.push_back(node("n" + std::to_string(i)));
                     setup.graph = graph_with(nodes, {});
                     for (int i = 0; i < 8; ++i) setup.workers["n" + std::to_string(i)] = late(Json(i));
                     // Eight late nodes, three at a time, finishing on four threads.
                     setup.max_parallel = 3;
                     setup.threads = 4;
                   }, DagStatus::completed, std::nullopt});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunSetup setup;
    c.arrange(setup);
    // An idle tick of 600000 ms (ten minutes) is far past the 5 s bound, so a run that needed a
    // tick to notice any event would fail the finished check below.
    setup.idle_tick_ms = 600000;
    setup.time_bound = std::chrono::seconds(5);
    const auto out = test_support::run_workflow(std::move(setup));
    ASSERT_TRUE(out.finished);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->status, c.status);
    if (c.failure) {
      const auto& [failed_node, expected] = *c.failure;
      ASSERT_EQ(out.result->node_errors.count(failed_node), 1U);
      const FrameworkError& error = out.result->node_errors.at(failed_node);
      EXPECT_EQ(error.code, expected.code);
      EXPECT_EQ(error.message, expected.message);
    } else {
      // Cases without an expected failure must record no node error at all, cancelled runs
      // included.
      EXPECT_TRUE(out.result->node_errors.empty());
    }
    // Only completed runs are checked for empty skipped and cancelled lists.
    if (c.status == DagStatus::completed) {
      EXPECT_TRUE(out.result->skipped_nodes.empty());
      EXPECT_TRUE(out.result->cancelled_nodes.empty());
    }
  }
}

TEST(MainLoopTest, ManyNodesOnSeveralThreadsAllComplete) {
  RunSetup setup;
  std::vector<graph::DagNodeInfo> nodes;
  // Fifty independent nodes all feed one sink, which can start only after all fifty complete.
  for (int i = 0; i < 50; ++i) nodes.push_back(node("n" + std::to_string(i)));
  nodes.push_back(node("sink"));
  setup.graph = graph_with(nodes, {});
  for (int i = 0; i < 50; ++i) {
    const std::string name = "n" + std::to_string(i);
    // add_edge gives a result whose has_value() tells whether the edge was added; the test stops
    // on the first failure.
    ASSERT_TRUE(setup.graph.add_edge(name, "sink", graph::DagEdgeInfo{}).has_value());
    setup.workers[name] = returns_json("1");
  }
  setup.workers["sink"] = returns_json("2");
  // Eight at a time on four threads puts completions from several threads on the scheduler at
  // once.
  setup.max_parallel = 8;
  setup.threads = 4;
  setup.idle_tick_ms = 0;
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->status, DagStatus::completed);
  EXPECT_EQ(out.result->node_results.size(), 51U);
  // dag_started and dag_completed, plus one start and one completion for each of the 51 nodes: 2 +
  // 102 = 104.
  EXPECT_EQ(out.events.size(), 2U + 2U * 51U);
}

// Inputs and outputs as long as a large frame are assembled, copied for the journal and settled
// on the preparation pool: a run with the pool gives the same result, events, journal rows and
// worker inputs as one without, whichever value is large.
TEST(MainLoopTest, LargeValuesMoveToThePreparationPoolAndChangeNothing) {
  // A 300 KiB string stands in for a value as long as a large frame.
  const std::string large(300 * 1024, 'x');
  struct Case {
    const char* name;
    Json input;
    Json a_returns;
  };
  const std::vector<Case> cases = {
      {"LargeWorkflowInput", Json{{"p", large}}, Json{{"v", "small"}}},
      {"LargeUpstreamOutput", Json{{"p", "small"}}, Json{{"v", large}}},
      {"NothingLarge", Json{{"p", "small"}}, Json{{"v", "small"}}},
  };
  // The same graph runs with and without a pool. The fixed run_id keeps the run-dependent texts
  // equal between the two runs.
  const auto run = [](const Case& c, std::shared_ptr<agent_async::BlockingPool> pool) {
    RunSetup setup;
    setup.graph = graph_with({node("a", {{"p", "input(p)"}}), node("b", {{"q", "a.v"}, {"r", "input(p)"}})}, {{"a", "b"}});
    setup.input = c.input;
    setup.journal = true;
    setup.run_id = "large-values";
    setup.preparation_pool = std::move(pool);
    setup.workers["a"] = test_support::returns(c.a_returns);
    setup.workers["b"] = test_support::echoes();
    return test_support::run_workflow(std::move(setup));
  };
  // One single-thread pool is shared by every pooled run.
  auto pool = std::make_shared<agent_async::BlockingPool>(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pool runs without a preparation pool, which serves as the reference.
    const auto alone = run(c, nullptr);
    const auto pooled = run(c, pool);
    ASSERT_TRUE(alone.finished && pooled.finished);
    ASSERT_TRUE(alone.result.has_value() && pooled.result.has_value());
    EXPECT_EQ(pooled.result->status, DagStatus::completed);
    // Result, events and journal must match text for text.
    EXPECT_EQ(test_support::result_text(*pooled.result), test_support::result_text(*alone.result));
    EXPECT_EQ(test_support::event_texts(pooled.events), test_support::event_texts(alone.events));
    EXPECT_EQ(test_support::journal_texts(pooled.journal), test_support::journal_texts(alone.journal));
    const auto input_of = [](const test_support::RunOutcome& out, std::string_view worker) {
      // Takes the first call of `worker`, or a null Json if the worker was never called.
      const auto call = std::find_if(out.calls.begin(), out.calls.end(), [worker](const auto& c) { return c.worker == worker; });
      return call == out.calls.end() ? Json() : call->input;
    };
    EXPECT_EQ(input_of(pooled, "a"), input_of(alone, "a"));
    EXPECT_EQ(input_of(pooled, "b"), input_of(alone, "b"));
    // b's input holds the workflow's p, a's v as q, and the workflow's p again as r, whichever
    // value is large.
    EXPECT_EQ(input_of(pooled, "b"), (Json{{"p", c.input["p"]}, {"q", c.a_returns["v"]}, {"r", c.input["p"]}}));
  }
}

}  // namespace
}  // namespace agent_dag::execution
