// Race resolution and race-loser cancellation, and stream references, seen through whole runs.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "support/json_text.hpp"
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

// Parses JSON text into a structured Binding through the codec. It serves bindings such as race
// that are written as JSON objects rather than as expression strings.
agent_proto::Binding binding_from(std::string_view json_text) {
  return *agent_proto::encoding::from_json<agent_proto::Binding>(read_json(json_text));
}

// A consumer r whose field "w" races the candidates given; an edge runs from each candidate to r.
graph::DagGraph race_graph(std::vector<std::string> candidates, bool cancel_losers,
                           std::vector<std::pair<std::string, std::string>> more_bindings = {}) {
  auto r = node("r");
  Json race = Json::object();
  race["type"] = "race";
  race["agents"] = candidates;
  race["cancel_losers"] = cancel_losers;
  // The race object is dumped and read back by binding_from, so it goes through the same codec as
  // any JSON-form binding.
  r.bindings.emplace("w", binding_from(race.dump()));
  // Extra bindings are expression strings such as on_complete(a).status, and sit beside the race
  // field on r.
  for (const auto& [field, text] : more_bindings) r.bindings.emplace(field, agent_proto::Binding(text));
  std::vector<graph::DagNodeInfo> nodes;
  // Candidates are added first and r last. Edges are added after graph_with, each under
  // EXPECT_TRUE, so a refused edge is reported while the graph is still returned.
  for (const auto& name : candidates) nodes.push_back(node(name));
  nodes.push_back(r);
  auto graph = graph_with(nodes, {});
  for (const auto& name : candidates) EXPECT_TRUE(graph.add_edge(name, "r", graph::DagEdgeInfo{}).has_value());
  return graph;
}

// a answers after a 20 ms delay and b at once. b's output is therefore the first applied success
// and fills the race field, although a is listed first.
TEST(RaceTest, TheFirstAppliedSuccessWins) {
  RunSetup setup;
  setup.graph = race_graph({"a", "b"}, false);
  setup.workers["a"] = {WorkerStep{WorkerStep::Output{read_json(R"({"a":1})")}, std::chrono::milliseconds(20)}};
  setup.workers["b"] = returns_json(R"({"b":2})");
  // r echoes its input, so its result shows the race field as an object holding the winner's name
  // and output.
  setup.workers["r"] = test_support::echoes();
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->status, DagStatus::completed);
  // Without cancel_losers the consumer waits for every candidate.
  EXPECT_EQ(out.result->node_results.count("a"), 1U);
  EXPECT_EQ(out.result->node_results.at("r"), read_json(R"({"w":{"name":"b","output":{"b":2}}})"));
}

// a hangs until cancelled and b answers after 5 ms. With cancel_losers the run finishes only
// because a is stopped, and r's field s, reading on_complete(a).status, sees cancelled.
TEST(RaceTest, AWinnerStopsTheLosersStillRunning) {
  RunSetup setup;
  setup.graph = race_graph({"a", "b"}, true, {{"s", "on_complete(a).status"}});
  setup.workers["a"] = {WorkerStep{WorkerStep::Hang{}}};
  setup.workers["b"] = {WorkerStep{WorkerStep::Output{Json(2)}, std::chrono::milliseconds(5)}};
  setup.workers["r"] = test_support::echoes();
  setup.journal = true;
  const auto out = test_support::run_workflow(std::move(setup));
  // Checked before the result, since a run whose hanging worker was never aborted would not
  // finish.
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->status, DagStatus::completed);
  EXPECT_EQ(out.result->cancelled_nodes, (Lines{"a"}));
  EXPECT_EQ(out.aborted_calls, 1U);
  EXPECT_EQ(out.result->node_results.at("r"), read_json(R"({"s":"cancelled","w":{"name":"b","output":2}})"));
  const auto texts = test_support::event_texts(out.events);
  // a's cancellation event follows b's completion event, and the journal gets a row for it.
  ASSERT_GE(texts.size(), 5U);
  EXPECT_EQ(texts[3], R"({"node":"b","result":2,"type":"node_completed"})");
  EXPECT_EQ(texts[4], R"({"node":"a","type":"node_cancelled"})");
  const auto rows = test_support::journal_texts(out.journal);
  EXPECT_NE(std::find(rows.begin(), rows.end(), "cancelled a"), rows.end());
  // A cancelled node gets no entry in the attempt counts.
  EXPECT_EQ(out.result->node_attempt_counts.count("a"), 0U);
}

TEST(RaceTest, ALoserNotYetStartedIsLeftToRun) {
  RunSetup setup;
  // The order is b, a, r: with one slot a has not started when b completes.
  setup.graph = race_graph({"a", "b"}, true);
  // With one slot, a is still pending when b wins, so it is not cancelled and runs after b. Only
  // losers that are already running are stopped.
  setup.max_parallel = 1;
  setup.workers["a"] = returns_json("1");
  setup.workers["b"] = returns_json("2");
  setup.workers["r"] = test_support::echoes();
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_TRUE(out.result->cancelled_nodes.empty());
  EXPECT_EQ(test_support::called_workers(out.calls), (Lines{"b", "a", "r"}));
  EXPECT_EQ(out.result->node_results.at("r"), read_json(R"({"w":{"name":"b","output":2}})"));
}

// The race has the single candidate a, which fails. r is skip_optional and has x as a second
// predecessor.
TEST(RaceTest, NoSuccessfulCandidateFailsTheConsumer) {
  RunSetup setup;
  setup.graph = race_graph({"a"}, false);
  // x completes first and keeps the skip_optional consumer pending after a fails.
  ASSERT_TRUE(setup.graph.add_node(node("x")).has_value());
  ASSERT_TRUE(setup.graph.add_edge("x", "r", graph::DagEdgeInfo{}).has_value());
  setup.graph.set_node_skip_policy("r", agent_proto::SkipPolicy::skip_optional);
  setup.max_parallel = 1;
  setup.workers["a"] = test_support::fails(FrameworkError(FrameworkErrorCode::WorkerExecutionError, "boom"));
  setup.workers["x"] = returns_json("1");
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  // With no successful candidate, r fails with a non-retryable WorkerExecutionError naming the
  // node and the field, and its worker is never called.
  ASSERT_EQ(out.result->node_errors.count("r"), 1U);
  const FrameworkError& error = out.result->node_errors.at("r");
  EXPECT_EQ(error.code, FrameworkErrorCode::WorkerExecutionError);
  EXPECT_EQ(error.message,
            "race() on node 'r' field 'w' had no successful candidate (every candidate failed, was skipped, or was "
            "cancelled)");
  EXPECT_FALSE(error.retryable);
  const auto called = test_support::called_workers(out.calls);
  EXPECT_EQ(std::find(called.begin(), called.end(), "r"), called.end());
}

// a is seeded with a result, so it has one before b runs and wins although b is listed first. No
// worker is set for a.
TEST(RaceTest, ASeededCandidateCanWin) {
  RunSetup setup;
  setup.graph = race_graph({"b", "a"}, false);
  setup.seeded_results = std::map<std::string, Json>{{"a", Json("seed")}};
  setup.workers["b"] = returns_json("2");
  setup.workers["r"] = test_support::echoes();
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->node_results.at("r"), read_json(R"({"w":{"name":"a","output":"seed"}})"));
}

// r's schema requires s to be a string, yet the run completes with s holding an object, so a
// stream field is not checked against the input schema.
TEST(RaceTest, AStreamFieldGetsAStreamReferenceAndNoValidation) {
  RunSetup setup;
  auto r = node("r", {{"s", "stream(p)"}});
  r.input_schema = read_json(R"({"type":"object","properties":{"s":{"type":"string"}},"required":["s"]})");
  setup.graph = graph_with({node("p"), r}, {{"p", "r"}});
  setup.workers["p"] = returns_json("1");
  setup.workers["r"] = test_support::echoes();
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->status, DagStatus::completed);
  Json expected = Json::object();
  // The stream reference names its producer as the run id and the node name joined by a double
  // colon.
  expected["s"]["__stream_source"] = out.run_id + "::p";
  EXPECT_EQ(out.result->node_results.at("r"), expected);
}

}  // namespace
}  // namespace agent_dag::execution
