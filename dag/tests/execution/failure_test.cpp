// Failure recording and skip propagation, seen through whole runs: the order of the skip events,
// their reasons, recovery handlers and the three skip policies.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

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
using Lines = std::vector<std::string>;

// How boom_error() appears inside node_failed and dag_failed events: code, message and retryable
// false.
constexpr std::string_view kBoomJson = R"({"code":"WORKER_EXECUTION_ERROR","message":"boom","retryable":false})";

FrameworkError boom_error() { return FrameworkError(FrameworkErrorCode::WorkerExecutionError, "boom"); }

// Builds the expected text of a node_skipped event, with keys in the same alphabetical order the
// writer uses.
std::string skipped(std::string_view name, std::string_view reason) {
  return R"({"node":")" + std::string(name) + R"(","reason":")" + std::string(reason) + R"(","type":"node_skipped"})";
}

// Takes the node info by value and returns the changed copy, so it can wrap a node(...) call
// inline inside graph_with.
graph::DagNodeInfo with_policy(graph::DagNodeInfo info, SkipPolicy policy) {
  info.skip_policy = policy;
  return info;
}

TEST(FailureTest, AFailureSkipsTheChainBelowIt) {
  RunSetup setup;
  // In the chain a → b → c, only a has a failing worker. b is skipped for a's failure and c for
  // b's skip, so the two events carry different reasons.
  setup.graph = graph_with({node("a"), node("b", {{"x", "a.v"}}), node("c", {{"x", "b.v"}})}, {{"a", "b"}, {"b", "c"}});
  setup.workers["a"] = test_support::fails(boom_error());
  setup.journal = true;
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(test_support::event_texts(out.events),
            (Lines{test_support::started_text(out), R"({"node":"a","type":"node_started"})",
                   R"({"error":)" + std::string(kBoomJson) + R"(,"node":"a","type":"node_failed"})",
                   skipped("b", "upstream node 'a' failed"), skipped("c", "upstream node 'b' was skipped"),
                   R"({"error":)" + std::string(kBoomJson) + R"(,"partial_results":{},"type":"dag_failed"})"}));
  EXPECT_EQ(out.result->skipped_nodes, (Lines{"b", "c"}));
  // Propagated skips write no journal rows.
  EXPECT_EQ(test_support::journal_texts(out.journal),
            (Lines{"run dag_started", "dispatched a 1 {}", "failed a 1 WORKER_EXECUTION_ERROR", "run dag_failed"}));
}

TEST(FailureTest, ADiamondIsSkippedDepthFirstAndEachNodeOnce) {
  RunSetup setup;
  // d is reachable from a through both b and c.
  setup.graph = graph_with({node("a"), node("b"), node("c"), node("d")},
                           {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}});
  setup.workers["a"] = test_support::fails(boom_error());
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  const auto texts = test_support::event_texts(out.events);
  // These are dag_started, a's start, a's failure, three skips and dag_failed, so d is skipped
  // exactly once.
  ASSERT_EQ(texts.size(), 7U);
  // Successors come newest edge first: c, then (below c) d, then b.
  EXPECT_EQ(Lines(texts.begin() + 3, texts.begin() + 6),
            (Lines{skipped("c", "upstream node 'a' failed"), skipped("d", "upstream node 'c' was skipped"),
                   skipped("b", "upstream node 'a' failed")}));
}

TEST(FailureTest, SkipPoliciesDecideWhatBecomesOfADependent) {
  struct Case {
    std::string_view name;
    SkipPolicy policy;
    bool other_completes;
    Lines skipped_nodes;
    std::string b_result;  // empty: no result
  };
  // In the SkipOptional cases, b runs only if o completed. b then echoes just the binding that
  // resolved, {"o":1}, because x came from the failed a. UseDefault completes b with null, so c is
  // not skipped either.
  const std::vector<Case> cases = {
      {"SkipDownstream", SkipPolicy::skip_downstream, true, {"b", "c"}, ""},
      {"SkipOptionalWithACompletedPredecessor", SkipPolicy::skip_optional, true, {}, R"({"o":1})"},
      {"SkipOptionalWithoutOne", SkipPolicy::skip_optional, false, {"b", "c"}, ""},
      {"UseDefault", SkipPolicy::use_default, true, {}, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunSetup setup;
    // b reads a and o; o runs before a (max_parallel 1, o inserted last), so o has settled when a
    // fails.
    setup.graph = graph_with({node("a"), with_policy(node("b", {{"x", "a.v"}, {"o", "o.v"}}), c.policy),
                              node("c", {{"y", "b.o"}}), node("o")},
                             {{"a", "b"}, {"o", "b"}, {"b", "c"}});
    setup.max_parallel = 1;
    setup.workers["a"] = test_support::fails(boom_error());
    // When o also fails, b has no completed predecessor, so skip_optional falls back to skipping b
    // and c.
    setup.workers["o"] = c.other_completes ? returns_json(R"({"v":1})") : test_support::fails(boom_error());
    setup.workers["b"] = test_support::echoes();
    setup.workers["c"] = test_support::echoes();
    const auto out = test_support::run_workflow(std::move(setup));
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->status, DagStatus::failed);
    EXPECT_EQ(out.result->skipped_nodes, c.skipped_nodes);
    // An empty b_result means b must have no entry at all in node_results.
    if (c.b_result.empty()) {
      EXPECT_EQ(out.result->node_results.count("b"), 0U);
    } else {
      EXPECT_EQ(out.result->node_results.at("b"), read_json(c.b_result));
    }
  }
}

TEST(FailureTest, UseDefaultCompletesTheDependentWithNull) {
  RunSetup setup;
  setup.graph = graph_with({node("a"), with_policy(node("b", {{"x", "a.v"}}), SkipPolicy::use_default),
                            node("c", {{"y", "b.v"}})},
                           {{"a", "b"}, {"b", "c"}});
  setup.workers["a"] = test_support::fails(boom_error());
  setup.workers["c"] = test_support::echoes();
  setup.journal = true;
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  const auto texts = test_support::event_texts(out.events);
  ASSERT_GE(texts.size(), 4U);
  // Index 3 follows dag_started, a's start and a's failure: b completes with a null result
  // straight after a fails.
  EXPECT_EQ(texts[3], R"({"node":"b","result":null,"type":"node_completed"})");
  // c runs: to it b is a completed node whose result is null, in which its path finds nothing.
  EXPECT_EQ(out.result->node_results.at("c"), read_json("{}"));
  // b still counts one attempt, yet no journal row names it, as the loop below checks.
  EXPECT_EQ(out.result->node_attempt_counts.at("b"), 1U);
  for (const auto& line : test_support::journal_texts(out.journal)) EXPECT_EQ(line.find(" b "), std::string::npos);
}

TEST(FailureTest, RecoveryHandlersStayPendingAndRun) {
  struct Case {
    std::string_view name;
    std::string binding;  // JSON text of b's binding of field "r"
    bool recovers;
  };
  // A reference to a's outcome through on_failure or on_complete makes b a recovery handler, even
  // inside coalesce, a default primary or a when's else branch. Naming a only in a condition, a
  // race or a plain field path does not, so in those cases b is skipped.
  const std::vector<Case> cases = {
      {"OnFailure", R"("on_failure(a).error")", true},
      {"OnComplete", R"("on_complete(a).status")", true},
      {"InsideCoalesce",
       R"({"type":"coalesce","sources":[{"type":"literal","value":null},{"type":"on_failure","agent":"a","accessor":"error"}]})",
       true},
      {"DefaultPrimary", R"({"type":"default","primary":{"type":"on_complete","agent":"a","accessor":"status"},"fallback":1})",
       true},
      {"WhenElseBranch",
       R"({"type":"when","condition":"false","then_expr":{"type":"literal","value":1},"else_expr":{"type":"on_failure","agent":"a","accessor":"error"}})",
       true},
      {"OnlyInACondition",
       R"({"type":"when","condition":"a.v == 1","then_expr":{"type":"literal","value":1},"else_expr":{"type":"literal","value":2}})",
       false},
      {"OnlyInARace", R"({"type":"race","agents":["a"],"cancel_losers":false})", false},
      {"AFieldReference", R"("a.v")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunSetup setup;
    auto b = node("b");
    // Each case's binding text must parse, because the result is dereferenced without a check.
    b.bindings.emplace("r", *agent_proto::encoding::from_json<agent_proto::Binding>(read_json(c.binding)));
    setup.graph = graph_with({node("a"), b}, {{"a", "b"}});
    setup.workers["a"] = test_support::fails(boom_error());
    setup.workers["b"] = returns_json("1");
    const auto out = test_support::run_workflow(std::move(setup));
    ASSERT_TRUE(out.result.has_value());
    // A recovering b runs and stores its result. Otherwise it is the only node skipped.
    EXPECT_EQ(out.result->node_results.count("b"), c.recovers ? 1U : 0U);
    EXPECT_EQ(out.result->skipped_nodes.empty(), c.recovers);
  }
}

TEST(FailureTest, ARecoveryHandlerIsSkippedForAnotherFailure) {
  RunSetup setup;
  // b handles a's failure but also reads d.v, a plain field of d.
  setup.graph = graph_with({node("a"), node("d"), node("b", {{"e", "on_failure(a).error"}, {"v", "d.v"}})},
                           {{"a", "b"}, {"d", "b"}});
  // One node at a time keeps the order of the two failures fixed.
  setup.max_parallel = 1;
  setup.workers["a"] = test_support::fails(boom_error());
  setup.workers["d"] = test_support::fails(boom_error());
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->skipped_nodes, (Lines{"b"}));
  const auto texts = test_support::event_texts(out.events);
  // Being a handler for a does not protect b from d's failure, so the skip reason names d.
  EXPECT_NE(std::find(texts.begin(), texts.end(), skipped("b", "upstream node 'd' failed")), texts.end());
}

TEST(FailureTest, AFailureWithPartialOutputKeepsItForHandlers) {
  RunSetup setup;
  setup.graph = graph_with({node("a"), node("b", {{"p", "on_failure(a).partial_output"}})}, {{"a", "b"}});
  FrameworkError error = boom_error();
  // The partial output is attached to a's error, so on_failure(a).partial_output can read it.
  error.partial_output = read_json("[1,2]");
  setup.workers["a"] = test_support::fails(error);
  setup.workers["b"] = test_support::echoes();
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.result.has_value());
  // b echoes its bindings, so its result shows the partial output passed through unchanged.
  EXPECT_EQ(out.result->node_results.at("b"), read_json(R"({"p":[1,2]})"));
}

}  // namespace
}  // namespace agent_dag::execution
