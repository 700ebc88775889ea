// Fan-out and fan-in, seen through whole runs: instances per element with their labels and
// each-context, the empty completion, instance failures at assembly and in the worker, retries,
// the deterministic end of a fan-out with failures, collect() downstream, and stopped runs.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/graph_builder.hpp"
#include "support/json_text.hpp"
#include "support/run_harness.hpp"

namespace agent_dag::execution {
namespace {

using agent_proto::DagStatus;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::SkipPolicy;
using test_support::graph_with;
using test_support::node;
using test_support::read_json;
using test_support::returns_json;
using test_support::RunSetup;
using test_support::WorkerStep;
using Lines = std::vector<std::string>;

// Used as idle_tick_ms; the value is far longer than any of these runs, so no timer-driven pass of
// the main loop runs during a test.
constexpr std::uint64_t kNoTick = 600000;

// A worker that ends each call with `decide(input)`.
test_support::WorkerScript computes(std::function<WorkerResult(const Json&)> decide) {
  // The script has a single Compute step, so every call of that worker, including retries, is
  // decided by the same function.
  return {WorkerStep{WorkerStep::Compute{std::move(decide)}}};
}

// src -> n: n fans out over src's output at `items` with the each-context as its input.
RunSetup fan_out_over(std::string_view source_output) {
  RunSetup setup;
  // x is the element, i its index and c the array length. For the second element of [10,20,30],
  // instance n#1 therefore gets {"c":3,"i":1,"x":20}.
  setup.graph = graph_with({node("src"), node("n", {{"x", R"(each("src.items"))"}, {"i", "each_index()"}, {"c", "each_count()"}})},
                           {{"src", "n"}});
  setup.workers["src"] = returns_json(source_output);
  // An echoing worker returns its input, so each instance's result is exactly the each-context it
  // was given.
  setup.workers["n"] = test_support::echoes();
  // A finishing dispatch wakes the main loop; without the fallback tick, the passes of the loop,
  // and so the order in which outcomes are applied, depend on the run alone.
  setup.idle_tick_ms = kNoTick;
  return setup;
}

// All three instances start before any completes, their completions follow in index order, and
// only then does n itself complete with the array.
TEST(FanOutTest, RunsOneLabelledInstancePerElementAndCollectsInIndexOrder) {
  RunSetup setup = fan_out_over(R"({"items":[10,20,30]})");
  setup.journal = true;
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(test_support::event_texts(out.events),
            (Lines{test_support::started_text(out), R"({"node":"src","type":"node_started"})",
                   R"({"node":"src","result":{"items":[10,20,30]},"type":"node_completed"})",
                   R"({"instance":"n#0","node":"n","type":"node_started"})",
                   R"({"instance":"n#1","node":"n","type":"node_started"})",
                   R"({"instance":"n#2","node":"n","type":"node_started"})",
                   R"({"instance":"n#0","node":"n","result":{"c":3,"i":0,"x":10},"type":"node_completed"})",
                   R"({"instance":"n#1","node":"n","result":{"c":3,"i":1,"x":20},"type":"node_completed"})",
                   R"({"instance":"n#2","node":"n","result":{"c":3,"i":2,"x":30},"type":"node_completed"})",
                   R"({"node":"n","result":[{"c":3,"i":0,"x":10},{"c":3,"i":1,"x":20},{"c":3,"i":2,"x":30}],)"
                   R"("type":"node_completed"})",
                   R"({"results":{"n":[{"c":3,"i":0,"x":10},{"c":3,"i":1,"x":20},{"c":3,"i":2,"x":30}],)"
                   R"("src":{"items":[10,20,30]}},"type":"dag_completed"})"}));
  // n's attempt count is 1 although three instances ran, since the count reflects retries rather
  // than instances.
  EXPECT_EQ(test_support::result_text(*out.result),
            R"({"cancelled_nodes":[],"node_attempt_counts":{"n":1,"src":1},"node_errors":{},"node_results":)"
            R"({"n":[{"c":3,"i":0,"x":10},{"c":3,"i":1,"x":20},{"c":3,"i":2,"x":30}],"src":{"items":[10,20,30]}},)"
            R"("skipped_nodes":[],"status":"completed","total_cost":{"cache_read_tokens":0,"cache_write_tokens":0,)"
            R"("cost_usd":0.0,"tokens_in":0,"tokens_out":0},"was_resumed":false})");
  // A fan-out node and its instances write no journal rows.
  EXPECT_EQ(test_support::journal_texts(out.journal),
            (Lines{"run dag_started", "dispatched src 1 {}", R"(completed src 1 {"items":[10,20,30]})",
                   "run dag_completed"}));
}

// In each case the path yields no non-empty array, whether because the array is empty, the member
// is missing, the value is not an array, or the output is not an object. n then completes with []
// and its worker is never called.
TEST(FanOutTest, AnUnusableSourceCompletesTheNodeWithAnEmptyCollection) {
  struct Case {
    std::string_view name;
    std::string_view source_output;
  };
  const std::vector<Case> cases = {
      {"EmptyArray", R"({"items":[]})"},       {"MissingMember", R"({"other":[1]})"},
      {"Text", R"({"items":"abc"})"},          {"Object", R"({"items":{"a":1}})"},
      {"Null", R"({"items":null})"},           {"OutputNotAnObject", "[1,2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunSetup setup = fan_out_over(c.source_output);
    const auto out = test_support::run_workflow(std::move(setup));
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->status, DagStatus::completed);
    const Lines events = test_support::event_texts(out.events);
    // The five events are dag_started, src's start and completion, n's completion with [], and
    // dag_completed. There is no node_started for n because no instance ran.
    ASSERT_EQ(events.size(), 5U);
    EXPECT_EQ(events[3], R"({"node":"n","result":[],"type":"node_completed"})");
    EXPECT_EQ(out.result->node_results.at("n"), Json::array());
    EXPECT_EQ(test_support::called_workers(out.calls), (Lines{"src"}));
  }
}

// src's condition is false, so it is skipped and leaves no result to fan out over. n is still
// dispatched because it follows its completed predecessor p under skip_optional, and it completes
// empty.
TEST(FanOutTest, ASourceWithoutResultCompletesTheNodeWithAnEmptyCollection) {
  RunSetup setup;
  auto src = node("src");
  src.condition = "false";
  auto n = node("n", {{"x", R"(each("src.items"))"}, {"p", "p.v"}});
  // Kept pending by its completed predecessor p, n runs after src was skipped.
  n.skip_policy = SkipPolicy::skip_optional;
  auto sink = node("sink", {{"all", "collect(n)"}, {"k", "collect_count(n)"}});
  // The edges are p→src, p→n, src→n and n→sink; sink reads n only through collect() and
  // collect_count().
  setup.graph = graph_with({node("p"), src, n, sink}, {{"p", "src"}, {"p", "n"}, {"src", "n"}, {"n", "sink"}});
  setup.workers["p"] = returns_json(R"({"v":1})");
  setup.workers["sink"] = test_support::echoes();
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->status, DagStatus::completed);
  // Neither src nor n calls a worker; sink sees an empty collection and a count of 0.
  EXPECT_EQ(test_support::called_workers(out.calls), (Lines{"p", "sink"}));
  EXPECT_EQ(out.result->node_results.at("n"), Json::array());
  EXPECT_EQ(out.result->node_results.at("sink"), read_json(R"({"all":[],"k":0})"));
}

// A segment that reads as a non-negative integer indexes the array: "1", "+2" and "01" select
// lists of sizes 2, 3 and 2. Negative, empty, fractional, out-of-range or non-numeric segments
// select nothing. An empty path over this object output also yields nothing, since the output is
// not an array.
TEST(FanOutTest, PathSegmentsSelectTheArrayToFanOutOver) {
  struct Case {
    std::string_view name;
    std::string_view path;
    std::size_t instances;
  };
  // The source output: {"lists": [[1], [1, 2], [1, 2, 3]]}.
  const std::vector<Case> cases = {
      {"MemberThenIndex", R"(["lists","1"])", 2}, {"PlusSign", R"(["lists","+2"])", 3},
      {"LeadingZero", R"(["lists","01"])", 2},    {"NegativeIndex", R"(["lists","-1"])", 0},
      {"EmptySegment", R"(["lists",""])", 0},     {"Fraction", R"(["lists","1.5"])", 0},
      {"PastTheEnd", R"(["lists","3"])", 0},      {"NotAnIndex", R"(["lists","x"])", 0},
      {"WholeOutput", "[]", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunSetup setup;
    auto n = node("n");
    // The each binding is built from raw JSON so each path segment reaches the resolver exactly as
    // written.
    n.bindings.emplace("x", test_support::binding_of(R"({"type":"each","agent":"src","field_path":)" + std::string(c.path) + "}"));
    setup.graph = graph_with({node("src"), n}, {{"src", "n"}});
    setup.workers["src"] = returns_json(R"({"lists":[[1],[1,2],[1,2,3]]})");
    setup.workers["n"] = test_support::echoes();
    const auto out = test_support::run_workflow(std::move(setup));
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->status, DagStatus::completed);
    // One call for src plus one per instance.
    EXPECT_EQ(out.calls.size(), 1 + c.instances);
    EXPECT_EQ(out.result->node_results.at("n").size(), c.instances);
  }
}

// Unlike the WholeOutput case above, here the source output is itself an array, so ["a","b"] gives
// two instances.
TEST(FanOutTest, AnEmptyPathFansOutOverTheWholeOutput) {
  RunSetup setup;
  auto n = node("n");
  n.bindings.emplace("x", test_support::binding_of(R"({"type":"each","agent":"src","field_path":[]})"));
  setup.graph = graph_with({node("src"), n}, {{"src", "n"}});
  setup.workers["src"] = returns_json(R"(["a","b"])");
  setup.workers["n"] = test_support::echoes();
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->node_results.at("n"), read_json(R"([{"x":"a"},{"x":"b"}])"));
}

// Instances whose element is odd fail in their worker with "odd {x}".
WorkerResult fail_odd(const Json& input) {
  // For x = 3 this returns the error "odd 3"; for x = 4 it returns the input unchanged.
  const auto x = input.at("x").get<std::int64_t>();
  if (x % 2 != 0) return std::unexpected(FrameworkError(FrameworkErrorCode::WorkerExecutionError, "odd " + std::to_string(x)));
  return input;
}

// Of items 0 to 4, instances 1 and 3 fail. The node's error is "odd 1", from the lowest index, not
// the later "odd 3". h still runs through on_failure and sees the three successes; after, bound
// plainly to n, is skipped.
TEST(FanOutTest, AnyFailedInstanceFailsTheNodeWithTheLowestIndexError) {
  RunSetup setup;
  // h handles n's failure and reads what n collected.
  setup.graph = graph_with({node("src"), node("n", {{"x", R"(each("src.items"))"}}),
                            node("h", {{"e", "on_failure(n).error"}, {"all", "collect(n)"}, {"k", "collect_count(n)"}}),
                            node("after", {{"v", "n"}})},
                           {{"src", "n"}, {"n", "h"}, {"n", "after"}});
  // Instances 1 and 3 fail; the last outcome applied is a success (instance 4), and the node
  // fails all the same.
  setup.workers["src"] = returns_json(R"({"items":[0,1,2,3,4]})");
  setup.workers["n"] = computes(fail_odd);
  setup.workers["h"] = test_support::echoes();
  setup.journal = true;
  // With no idle tick, the order in which outcomes are applied is fixed, so the full event list
  // below can be compared exactly.
  setup.idle_tick_ms = kNoTick;
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  const std::string odd1 = R"({"code":"WORKER_EXECUTION_ERROR","message":"odd 1","retryable":false})";
  const std::string odd3 = R"({"code":"WORKER_EXECUTION_ERROR","message":"odd 3","retryable":false})";
  // All five instances start before any outcome. Outcomes follow in index order, and n gets no
  // node-level failed event of its own; its failure appears in after's skip reason and in
  // dag_failed. n's partial result is still the array of successes.
  EXPECT_EQ(test_support::event_texts(out.events),
            (Lines{test_support::started_text(out), R"({"node":"src","type":"node_started"})",
                   R"({"node":"src","result":{"items":[0,1,2,3,4]},"type":"node_completed"})",
                   R"({"instance":"n#0","node":"n","type":"node_started"})",
                   R"({"instance":"n#1","node":"n","type":"node_started"})",
                   R"({"instance":"n#2","node":"n","type":"node_started"})",
                   R"({"instance":"n#3","node":"n","type":"node_started"})",
                   R"({"instance":"n#4","node":"n","type":"node_started"})",
                   R"({"instance":"n#0","node":"n","result":{"x":0},"type":"node_completed"})",
                   R"({"error":)" + odd1 + R"(,"instance":"n#1","node":"n","type":"node_failed"})",
                   R"({"instance":"n#2","node":"n","result":{"x":2},"type":"node_completed"})",
                   R"({"error":)" + odd3 + R"(,"instance":"n#3","node":"n","type":"node_failed"})",
                   R"({"instance":"n#4","node":"n","result":{"x":4},"type":"node_completed"})",
                   R"({"node":"after","reason":"upstream node 'n' failed","type":"node_skipped"})",
                   R"({"node":"h","type":"node_started"})",
                   R"({"node":"h","result":{"all":[{"x":0},{"x":2},{"x":4}],"e":)" + odd1
                       + R"(,"k":3},"type":"node_completed"})",
                   R"({"error":)" + odd1 + R"(,"partial_results":{"h":{"all":[{"x":0},{"x":2},{"x":4}],"e":)" + odd1
                       + R"(,"k":3},"n":[{"x":0},{"x":2},{"x":4}],"src":{"items":[0,1,2,3,4]}},"type":"dag_failed"})"}));
  EXPECT_EQ(out.result->status, DagStatus::failed);
  EXPECT_EQ(out.result->node_errors.at("n").message, "odd 1");
  EXPECT_EQ(out.result->skipped_nodes, (Lines{"after"}));
  // The failed fan-out writes no journal row of its own.
  EXPECT_EQ(test_support::journal_texts(out.journal),
            (Lines{"run dag_started", "dispatched src 1 {}", R"(completed src 1 {"items":[0,1,2,3,4]})",
                   "dispatched h 1 {\"all\":[{\"x\":0},{\"x\":2},{\"x\":4}],\"e\":" + odd1 + ",\"k\":3}",
                   "completed h 1 {\"all\":[{\"x\":0},{\"x\":2},{\"x\":4}],\"e\":" + odd1 + ",\"k\":3}",
                   "run dag_failed"}));
}

// n fans out over src's items with an input schema that wants an integer x.
RunSetup fan_out_with_integer_schema(std::string_view items) {
  // Reuses fan_out_over for its workers and idle tick, then replaces the graph: n binds only x and
  // checks it against the schema, and after depends on n.
  RunSetup setup = fan_out_over(R"({"items":)" + std::string(items) + "}");
  graph::DagNodeInfo n = node("n", {{"x", R"(each("src.items"))"}});
  n.input_schema = read_json(R"({"type":"object","properties":{"x":{"type":"integer"}}})");
  setup.graph = graph_with({node("src"), n, node("after", {{"v", "n"}})}, {{"src", "n"}, {"n", "after"}});
  setup.workers["after"] = test_support::echoes();
  return setup;
}

// Trace [1,"b",3]: instance 1's input fails the schema while it is assembled, so it has no
// node_started. Its node_failed is emitted before instance 2 starts, and n's worker is called only
// twice.
TEST(FanOutTest, AnInstanceWhoseInputFailsFailsAloneBeforeTheNextStarts) {
  RunSetup setup = fan_out_with_integer_schema(R"([1,"b",3])");
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  const std::string error =
      R"({"code":"WORKER_INPUT_VALIDATION_FAILED","details":{"failures":[{"field":"x","layer":"default",)"
      R"("policy":"fail","reason":"\"b\" is not of type \"integer\""}],"validation_point":"input","worker":"n"},)"
      R"("message":"Validation failed for worker 'n' at input","retryable":false})";
  EXPECT_EQ(test_support::event_texts(out.events),
            (Lines{test_support::started_text(out), R"({"node":"src","type":"node_started"})",
                   R"({"node":"src","result":{"items":[1,"b",3]},"type":"node_completed"})",
                   R"({"instance":"n#0","node":"n","type":"node_started"})",
                   R"({"error":)" + error + R"(,"instance":"n#1","node":"n","type":"node_failed"})",
                   R"({"instance":"n#2","node":"n","type":"node_started"})",
                   R"({"instance":"n#0","node":"n","result":{"x":1},"type":"node_completed"})",
                   R"({"instance":"n#2","node":"n","result":{"x":3},"type":"node_completed"})",
                   R"({"node":"after","reason":"upstream node 'n' failed","type":"node_skipped"})",
                   R"({"error":)" + error + R"(,"partial_results":{"n":[{"x":1},{"x":3}],"src":{"items":[1,"b",3]}},)"
                   R"("type":"dag_failed"})"}));
  EXPECT_EQ(test_support::called_workers(out.calls), (Lines{"src", "n", "n"}));
}

// The eight events are dag_started, src's two events, one node_failed per instance at indices 3 to
// 5, after's skip and dag_failed.
TEST(FanOutTest, EveryInputFailingFailsTheNodeWithoutRunningAnInstance) {
  RunSetup setup = fan_out_with_integer_schema(R"(["a","b","c"])");
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->status, DagStatus::failed);
  EXPECT_EQ(test_support::called_workers(out.calls), (Lines{"src"}));
  const Lines events = test_support::event_texts(out.events);
  ASSERT_EQ(events.size(), 8U);
  for (std::size_t i = 0; i < 3; ++i) {
    const Json failed = read_json(events[3 + i]);
    EXPECT_EQ(failed.at("type"), "node_failed");
    EXPECT_EQ(failed.at("instance"), "n#" + std::to_string(i));
  }
  EXPECT_EQ(events[6], R"({"node":"after","reason":"upstream node 'n' failed","type":"node_skipped"})");
  // The node's error is that of the lowest index, as for failures in the worker.
  EXPECT_EQ(read_json(events[3]).at("error"), agent_proto::encoding::to_json(out.result->node_errors.at("n")));
  // With no success, n's result is an empty array, not an absent one.
  EXPECT_EQ(out.result->node_results.at("n"), Json::array());
}

// Each instance may make two attempts with a 1 ms backoff. The worker's first call fails with a
// retryable error and later calls echo.
TEST(FanOutTest, EachInstanceRetriesOnItsOwn) {
  RunSetup setup = fan_out_over(R"({"items":[1,2]})");
  graph::DagNodeInfo n = node("n", {{"x", R"(each("src.items"))"}});
  n.retry.max_attempts = 2;
  n.retry.backoff_ms = 1;
  setup.graph = graph_with({node("src"), n}, {{"src", "n"}});
  // The first call (instance 0) fails and is retried; the others succeed.
  setup.workers["n"] = {WorkerStep{WorkerStep::Error{test_support::retryable_error("flaky")}}, WorkerStep{WorkerStep::Echo{}}};
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  // n#0's retry gets no second node_started. n#1 starts and finishes while n#0 waits out its
  // backoff, and n#0's completion comes last.
  EXPECT_EQ(test_support::event_texts(out.events),
            (Lines{test_support::started_text(out), R"({"node":"src","type":"node_started"})",
                   R"({"node":"src","result":{"items":[1,2]},"type":"node_completed"})",
                   R"({"instance":"n#0","node":"n","type":"node_started"})",
                   R"({"error":{"code":"WORKER_EXECUTION_ERROR","message":"flaky","retryable":true},"instance":"n#0",)"
                   R"("node":"n","type":"node_failed"})",
                   R"({"instance":"n#1","node":"n","type":"node_started"})",
                   R"({"instance":"n#1","node":"n","result":{"x":2},"type":"node_completed"})",
                   R"({"instance":"n#0","node":"n","result":{"x":1},"type":"node_completed"})",
                   R"({"node":"n","result":[{"x":1},{"x":2}],"type":"node_completed"})",
                   R"({"results":{"n":[{"x":1},{"x":2}],"src":{"items":[1,2]}},"type":"dag_completed"})"}));
  // The node's count is the retries made by all its instances.
  EXPECT_EQ(out.result->node_attempt_counts.at("n"), 1U);
  // src once, then n three times: n#0 twice and n#1 once.
  EXPECT_EQ(out.calls.size(), 4U);
}

// 2000 instances check that index order holds at scale. sink counts them and keeps x only where
// n.x >= 1990, which gives the ten values 1990 to 1999.
TEST(FanOutTest, ALargeArrayIsCollectedInOrderAndCountedDownstream) {
  constexpr int kElements = 2000;
  Json items = Json::array();
  for (int i = 0; i < kElements; ++i) items.push_back(i);
  RunSetup setup;
  setup.graph = graph_with({node("src"), node("n", {{"x", R"(each("src.items"))"}}),
                            node("sink", {{"k", "collect_count(n)"}, {"big", R"(collect(n.x, where="n.x >= 1990"))"}})},
                           {{"src", "n"}, {"n", "sink"}});
  Json output = Json::object();
  output["items"] = items;
  setup.workers["src"] = test_support::returns(output);
  setup.workers["n"] = test_support::echoes();
  setup.workers["sink"] = test_support::echoes();
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->status, DagStatus::completed);
  const Json& collected = out.result->node_results.at("n");
  ASSERT_EQ(collected.size(), static_cast<std::size_t>(kElements));
  for (int i = 0; i < kElements; ++i) EXPECT_EQ(collected[i].at("x"), i);
  EXPECT_EQ(out.result->node_results.at("sink"),
            read_json(R"({"big":[1990,1991,1992,1993,1994,1995,1996,1997,1998,1999],"k":2000})"));
  // dag_started, src's two events, two per instance, n's end, sink's two, dag_completed.
  EXPECT_EQ(out.events.size(), 3U + 2U * kElements + 1U + 2U + 1U);
}

// Every instance hangs, so the 20 ms run timeout stops the run while all three are in flight, and
// each of their calls is aborted.
TEST(FanOutTest, AStoppedRunAbortsTheRunningInstances) {
  RunSetup setup = fan_out_over(R"({"items":[1,2,3]})");
  setup.workers["n"] = {WorkerStep{WorkerStep::Hang{}}};
  setup.dag_timeout_ms = 20;
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->status, DagStatus::cancelled);
  EXPECT_EQ(out.aborted_calls, 3U);
  const Lines events = test_support::event_texts(out.events);
  // The seven events are dag_started, src's two events, three instance starts and dag_cancelled.
  // The partial results hold src only, since n never completed.
  ASSERT_EQ(events.size(), 7U);
  EXPECT_EQ(events[6], R"({"partial_results":{"src":{"items":[1,2,3]}},"reason":"timeout","type":"dag_cancelled"})");
}

}  // namespace
}  // namespace agent_dag::execution
