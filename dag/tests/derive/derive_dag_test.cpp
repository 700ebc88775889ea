/*
 * Checks how derive_dag_with turns a list of worker declarations, binding overrides, node
 * overrides and loop configs into a DagGraph, or refuses them with a FrameworkError. Small helpers
 * copy a declaration or override, change one field and return the copy, so each case builds its
 * input inline. Most tests are tables of cases run in a loop under SCOPED_TRACE. Each case derives
 * a fresh graph and compares its nodes, edges, fan configs and successor order, or the error's
 * code, message and details. The expected texts and orders pin the deriver's behaviour exactly, so
 * a change in its wording or ordering makes a case fail.
 */
#include "agent_dag/derive/derive_dag.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_dag/graph/topological_order.hpp"
#include "support/graph_builder.hpp"

namespace agent_dag::derive {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::NodeConfigOverride;
using agent_proto::ValidationPolicy;
using agent_proto::WorkerDeclaration;
using graph::DagGraph;
using graph::FieldFlow;
using test_support::binding_of;
using test_support::read_json;
using test_support::worker_decl;
using Names = std::vector<std::string>;

// Puts overrides before loops, while derive_dag_with takes loops third, so a test can pass only
// workers, or workers plus bindings and overrides. Every trailing argument defaults to empty.
std::expected<DagGraph, agent_proto::FrameworkError> derive(const std::vector<WorkerDeclaration>& workers,
                                                           const BindingOverrides& bindings = {},
                                                           const NodeOverrides& overrides = {},
                                                           const std::vector<agent_proto::LoopConfig>& loops = {}) {
  return derive_dag_with(workers, bindings, loops, overrides);
}

// Takes the declaration by value, so the caller's copy is untouched and the changed one is
// returned.
WorkerDeclaration with_concurrency(WorkerDeclaration worker, std::uint32_t concurrency) {
  worker.concurrency = concurrency;
  return worker;
}

// Wraps the raw expression text in a Condition without checking it, so a malformed condition
// reaches the deriver exactly as written.
WorkerDeclaration with_condition(WorkerDeclaration worker, std::string condition) {
  worker.conditions = agent_proto::Condition{std::move(condition)};
  return worker;
}

// Builds an override whose only set field is concurrency; every other field keeps its default.
NodeConfigOverride concurrency_override(std::uint32_t concurrency) {
  NodeConfigOverride o;
  o.concurrency = concurrency;
  return o;
}

// Every refusal is expected to be non-retryable and to carry no partial output.
// ConditionBeforeAnEarlierBadBinding shows the order of the checks: worker a's unparsable binding
// is listed first, yet w's unbalanced condition is the error returned. So the condition checks
// over all workers run before any binding is parsed.
TEST(DeriveDagTest, RefusesWithTheFirstErrorOfPassOneThenPassTwo) {
  struct Case {
    std::string_view name;
    std::vector<WorkerDeclaration> workers;
    NodeOverrides overrides;
    FrameworkErrorCode code;
    std::string message;
    std::optional<std::string> details;
  };
  // A concurrency of zero is refused whether it comes from the worker or from an override. A
  // worker bound to itself is reported as a cycle with an empty node list, while longer cycles
  // list their nodes.
  const std::vector<Case> cases = {
      {"ConcurrencyZero", {with_concurrency(worker_decl("w"), 0)}, {}, FrameworkErrorCode::ProtoMalformedMessage,
       "Worker 'w': concurrency must be >= 1", R"({"field":"concurrency","value":0,"worker":"w"})"},
      {"OverrideConcurrencyZero", {with_concurrency(worker_decl("w"), 4)}, {{"w", concurrency_override(0)}},
       FrameworkErrorCode::ProtoMalformedMessage, "Worker 'w': concurrency must be >= 1",
       R"({"field":"concurrency","value":0,"worker":"w"})"},
      {"ConditionBeforeAnEarlierBadBinding",
       {worker_decl("a", {{"x", "each(\"nodot\")"}}), with_condition(worker_decl("w"), "len(a.items")},
       {},
       FrameworkErrorCode::BindingParseError,
       "Worker 'w' conditions: unbalanced parenthesis",
       R"({"expression":"len(a.items","field":"conditions","reason":"unbalanced parenthesis","worker":"w"})"},
      {"BindingDoesNotParse", {worker_decl("a", {{"x", "each(\"nodot\")"}})}, {}, FrameworkErrorCode::BindingParseError,
       "Worker 'a' field 'x': [BindingParseError] Failed to parse binding expression 'nodot': expected "
       "'agent.field' format with at least one dot",
       std::nullopt},
      {"BoundToEachOther", {worker_decl("a", {{"x", "b.out"}}), worker_decl("b", {{"y", "a.out"}})}, {},
       FrameworkErrorCode::DagCycleDetected, "Cycle detected involving nodes: b \xE2\x86\x92 a",
       R"({"cycle_nodes":["b","a"]})"},
      {"BoundToItself", {worker_decl("a", {{"x", "a.out"}})}, {}, FrameworkErrorCode::DagCycleDetected,
       "Cycle detected involving nodes: ", R"({"cycle_nodes":[]})"},
      {"ThreeWorkerCycle",
       {worker_decl("a", {{"x", "c.out"}}), worker_decl("b", {{"x", "a.out"}}), worker_decl("c", {{"x", "b.out"}})},
       {},
       FrameworkErrorCode::DagCycleDetected,
       "Cycle detected involving nodes: c \xE2\x86\x92 b \xE2\x86\x92 a",
       R"({"cycle_nodes":["c","b","a"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto graph = derive(c.workers, {}, c.overrides);
    ASSERT_FALSE(graph.has_value());
    EXPECT_EQ(graph.error().code, c.code);
    EXPECT_EQ(graph.error().message, c.message);
    // A binding parse error is expected to carry no details object, so the empty optional is
    // asserted rather than skipped.
    if (c.details) {
      EXPECT_EQ(graph.error().details, read_json(*c.details));
    } else {
      EXPECT_FALSE(graph.error().details.has_value());
    }
    EXPECT_FALSE(graph.error().retryable);
    EXPECT_FALSE(graph.error().partial_output.has_value());
  }
}

// With no workers the graph has no nodes, yet both loop configs are kept as given, the duplicate
// included and in the same order.
TEST(DeriveDagTest, EmptyListKeepsTheLoops) {
  agent_proto::LoopConfig loop;
  loop.between = {"x", "y"};
  loop.condition = "x.done == true";
  loop.max_iterations = 3;
  auto graph = derive({}, {}, {}, {loop, loop});
  ASSERT_TRUE(graph.has_value());
  EXPECT_EQ(graph->node_count(), 0u);
  EXPECT_EQ(graph->loops(), (std::vector<agent_proto::LoopConfig>{loop, loop}));
}

// The first derive checks every field copied from the declaration and the defaults of the rest:
// the default retry policy, no timeout, skip_downstream, no scope and no validation policies.
TEST(DeriveDagTest, NodeSettingsFromWorkerAndOverride) {
  WorkerDeclaration worker = with_condition(worker_decl("w", {{"x", "input(\"x\")"}}), "$.go == true");
  worker.input_schema = read_json(R"({"type":"object"})");
  worker.output_schema = read_json(R"({"type":"string"})");
  worker.concurrency = 4;
  worker.model_preference = "small";
  worker.skills_required = {"search"};

  auto plain = derive({worker});
  ASSERT_TRUE(plain.has_value());
  const graph::DagNodeInfo& node = *plain->get_node("w");
  EXPECT_EQ(node.name, "w");
  EXPECT_EQ(node.worker_name, "w");
  EXPECT_EQ(node.input_schema, worker.input_schema);
  EXPECT_EQ(node.output_schema, worker.output_schema);
  EXPECT_EQ(node.condition, "$.go == true");
  EXPECT_EQ(node.retry, graph::default_retry_policy());
  EXPECT_FALSE(node.timeout_ms.has_value());
  EXPECT_EQ(node.concurrency, 4u);
  EXPECT_EQ(node.model_preference, "small");
  EXPECT_EQ(node.skills_required, Names{"search"});
  EXPECT_EQ(node.skip_policy, agent_proto::SkipPolicy::skip_downstream);
  EXPECT_FALSE(node.scope.has_value());
  EXPECT_TRUE(node.validation_policies.empty());

  // The override's model lands in model_preference, and its concurrency, retry and timeout replace
  // the worker's values outright.
  NodeConfigOverride o;
  o.model = "large";
  o.concurrency = 2;
  o.retry = agent_proto::RetryPolicy{5, 10, 1.5, std::vector{FrameworkErrorCode::WorkerTimeout}};
  o.timeout_ms = 2500;
  auto overridden = derive({worker}, {}, {{"w", o}});
  ASSERT_TRUE(overridden.has_value());
  const graph::DagNodeInfo& tuned = *overridden->get_node("w");
  EXPECT_EQ(tuned.model_preference, "large");
  EXPECT_EQ(tuned.concurrency, 2u);
  EXPECT_EQ(tuned.retry, *o.retry);
  EXPECT_EQ(tuned.timeout_ms, 2500u);
}

// A worker concurrency of 0 on its own is refused (see the first test), so this case shows the
// check is made on the value after the override, here 2.
TEST(DeriveDagTest, OverrideOfConcurrencyRescuesAWorkerOfZero) {
  auto graph = derive({with_concurrency(worker_decl("w"), 0)}, {}, {{"w", concurrency_override(2)}});
  ASSERT_TRUE(graph.has_value());
  EXPECT_EQ(graph->get_node("w")->concurrency, 2u);
}

// Policies are never merged. An override with a non-empty map replaces the worker's map entirely,
// so y disappears and x is tagged "default" instead of "worker:n".
TEST(DeriveDagTest, ValidationPoliciesComeFromOneSourceOnly) {
  WorkerDeclaration worker = worker_decl("n");
  worker.validation_policies = {{{"x", ValidationPolicy::fail}, {"y", ValidationPolicy::coerce}}};
  NodeConfigOverride drop;
  drop.validation_policies = {{{"x", ValidationPolicy::drop_field}}};
  // An override holding an empty map counts as absent, so the worker's map with its "worker:n"
  // tags is used.
  NodeConfigOverride empty;
  empty.validation_policies = std::map<std::string, ValidationPolicy>{};
  struct Case {
    std::string_view name;
    NodeOverrides overrides;
    agent_proto::ValidationPolicyMap expected;
  };
  const std::vector<Case> cases = {
      {"WorkerOnly", {}, {{"x", {ValidationPolicy::fail, "worker:n"}}, {"y", {ValidationPolicy::coerce, "worker:n"}}}},
      {"OverrideReplacesAll", {{"n", drop}}, {{"x", {ValidationPolicy::drop_field, "default"}}}},
      {"EmptyOverrideFallsBack",
       {{"n", empty}},
       {{"x", {ValidationPolicy::fail, "worker:n"}}, {"y", {ValidationPolicy::coerce, "worker:n"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto graph = derive({worker}, {}, c.overrides);
    ASSERT_TRUE(graph.has_value());
    EXPECT_EQ(graph->get_node("n")->validation_policies, c.expected);
  }
}

// The override points x at c, so c is b's only predecessor, while declared_bindings still keeps
// the worker's own text, a.text.
TEST(DeriveDagTest, BindingOverrideChangesBindingsNotDeclaredBindings) {
  auto graph = derive({worker_decl("a"), worker_decl("c"), worker_decl("b", {{"x", "a.text"}})}, {{"b", {{"x", binding_of(R"("c.text")")}}}});
  ASSERT_TRUE(graph.has_value());
  const graph::DagNodeInfo& b = *graph->get_node("b");
  EXPECT_EQ(*b.bindings.at("x").text(), "c.text");
  EXPECT_EQ(*b.declared_bindings.at("x").text(), "a.text");
  EXPECT_EQ(graph->predecessors("b"), Names{"c"});
}

// Each FieldFlow lists the consumer field, the producer, the path after the producer name and the
// binding's source text. A single edge joins a and b however many fields it carries. An each
// binding marks the edge fan-out, collect and collect_count mark it fan-in, and no case gives a
// loop edge.
TEST(DeriveDagTest, EdgesCarryTheFlowsOfTheConsumersBindings) {
  struct Case {
    std::string_view name;
    std::vector<WorkerDeclaration> workers;
    std::string producer;
    std::vector<FieldFlow> flows;
    bool fan_out;
    bool fan_in;
  };
  // collect_count and on_failure name only the producer, so their flows have an empty path.
  // ProducerListedAfterConsumer shows that the edge does not depend on list order.
  const std::vector<Case> cases = {
      {"FieldReference", {worker_decl("a"), worker_decl("b", {{"x", "a.text"}})}, "a",
       {{"x", "a", {"text"}, "a.text"}}, false, false},
      {"ProducerListedAfterConsumer", {worker_decl("b", {{"x", "a.text"}}), worker_decl("a")}, "a",
       {{"x", "a", {"text"}, "a.text"}}, false, false},
      {"TwoFieldsOneEdge", {worker_decl("a"), worker_decl("b", {{"x", "a.one"}, {"y", "a.two.three"}})}, "a",
       {{"x", "a", {"one"}, "a.one"}, {"y", "a", {"two", "three"}, "a.two.three"}}, false, false},
      {"Each", {worker_decl("a"), worker_decl("b", {{"item", "each(\"a.items\")"}})}, "a",
       {{"item", "a", {"items"}, "each(\"a.items\")"}}, true, false},
      {"Collect", {worker_decl("a"), worker_decl("b", {{"all", "collect(\"a.result\")"}})}, "a",
       {{"all", "a", {"result"}, "collect(\"a.result\")"}}, false, true},
      {"CollectCount", {worker_decl("a"), worker_decl("b", {{"n", "collect_count(\"a\")"}})}, "a",
       {{"n", "a", {}, "collect_count(\"a\")"}}, false, true},
      {"OnFailureHasNoPath", {worker_decl("a"), worker_decl("b", {{"e", "on_failure(\"a\").error"}})}, "a",
       {{"e", "a", {}, "on_failure(\"a\").Error"}}, false, false},
      {"EachAndPlainFlow", {worker_decl("a"), worker_decl("b", {{"item", "each(\"a.items\")"}, {"title", "a.title"}})},
       "a", {{"item", "a", {"items"}, "each(\"a.items\")"}, {"title", "a", {"title"}, "a.title"}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto graph = derive(c.workers);
    ASSERT_TRUE(graph.has_value()) << graph.error().message;
    ASSERT_EQ(graph->edge_count(), 1u);
    const auto& edge = graph->edges()[0];
    EXPECT_EQ(graph->nodes()[edge.source].info.name, c.producer);
    EXPECT_EQ(graph->nodes()[edge.target].info.name, "b");
    EXPECT_EQ(edge.info.fields, c.flows);
    EXPECT_EQ(edge.info.is_fan_out, c.fan_out);
    EXPECT_EQ(edge.info.is_fan_in, c.fan_in);
    EXPECT_FALSE(edge.info.is_loop);
  }
}

// None of these bindings makes an edge or a predecessor, and a reference to a worker that is not
// in the list is not an error either.
TEST(DeriveDagTest, BindingsThatDrawNoEdge) {
  struct Case {
    std::string_view name;
    std::vector<WorkerDeclaration> workers;
  };
  const std::vector<Case> cases = {
      {"ProducerNotListed", {worker_decl("b", {{"x", "a.text"}})}},
      {"LoopBinding", {worker_decl("a"), worker_decl("b", {{"x", "loop(\"a.draft\")"}})}},
      {"LoopIndexAndInput", {worker_decl("a"), worker_decl("b", {{"i", "loop_index()"}, {"q", "input(\"q\")"}})}},
      {"Literal", {worker_decl("a"), worker_decl("b", {{"x", "literal(3)"}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto graph = derive(c.workers);
    ASSERT_TRUE(graph.has_value()) << graph.error().message;
    EXPECT_EQ(graph->edge_count(), 0u);
    EXPECT_TRUE(graph->predecessors("b").empty());
  }
}

// The each path "a.list.items" splits into producer a and path {list, items}, keyed by consumer b
// with target field item. The collect's where text becomes the fan-in filter, keyed by c.
TEST(DeriveDagTest, FanSettingsOfEachAndCollect) {
  auto graph = derive({worker_decl("a"), worker_decl("b", {{"item", "each(\"a.list.items\")"}}),
                       worker_decl("c", {{"all", "collect(\"b.score\", where=\"score > 1\")"}})});
  ASSERT_TRUE(graph.has_value()) << graph.error().message;
  ASSERT_EQ(graph->fan_out_configs().size(), 1u);
  EXPECT_EQ(graph->fan_out_configs().at("b"), (graph::FanOutConfig{"a", {"list", "items"}, "b", "item"}));
  ASSERT_EQ(graph->fan_in_configs().size(), 1u);
  EXPECT_EQ(graph->fan_in_configs().at("c"), (graph::FanInConfig{"b", "c", "all", std::string("score > 1")}));
}

// The merge names a and b, and the race names b and a, so c gets exactly two edges.
TEST(DeriveDagTest, StructuredBindingsNameEveryAgent) {
  const agent_proto::Binding merge = binding_of(
      R"({"type":"merge","sources":[{"type":"field_ref","agent":"a","field_path":["x"]},
          {"type":"field_ref","agent":"b","field_path":["y"]}]})");
  const agent_proto::Binding race = binding_of(R"({"type":"race","agents":["b","a"],"cancel_losers":true})");
  WorkerDeclaration consumer = worker_decl("c");
  consumer.bindings.emplace("m", merge);
  consumer.bindings.emplace("r", race);
  auto graph = derive({worker_decl("a"), worker_decl("b"), consumer});
  ASSERT_TRUE(graph.has_value()) << graph.error().message;
  ASSERT_EQ(graph->edge_count(), 2u);
  // Producers in the order the bindings (by field name) first name them: m names a, then b.
  EXPECT_EQ(graph->predecessors("c"), (Names{"b", "a"}));
  // Both m and r name a, so the edge from a carries two flows in field-name order. A structured
  // binding's flow has an empty source path even where its field_ref gives one.
  const auto& from_a = graph->edges()[0].info.fields;
  ASSERT_EQ(from_a.size(), 2u);
  EXPECT_EQ(from_a[0].target_field, "m");
  EXPECT_TRUE(from_a[0].source_field_path.empty());
  EXPECT_EQ(from_a[1].target_field, "r");
}

// a's successors come back as c then b, the reverse of their list positions. The topological order
// follows them: a, c, b, then d, which waits on both.
TEST(DeriveDagTest, ConsumersOfAProducerInDescendingListPosition) {
  auto graph = derive({worker_decl("a"), worker_decl("b", {{"x", "a.x"}}), worker_decl("c", {{"x", "a.x"}}),
                       worker_decl("d", {{"x", "b.x"}, {"y", "c.y"}})});
  ASSERT_TRUE(graph.has_value());
  EXPECT_EQ(graph->successors("a"), (Names{"c", "b"}));
  auto order = graph::topological_order(*graph);
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(*order, (Names{"a", "c", "b", "d"}));
}

// The second listing of a is ignored entirely. Its concurrency of 9 is not used and its binding
// b.x adds no edge, so b's binding on a.y is the single edge and no cycle from a to b and back is
// found.
TEST(DeriveDagTest, ANameListedTwiceYieldsOneNodeFromItsFirstListing) {
  WorkerDeclaration second = worker_decl("a", {{"x", "b.x"}});
  second.concurrency = 9;
  auto graph = derive({worker_decl("a"), worker_decl("b", {{"y", "a.y"}}), second});
  ASSERT_TRUE(graph.has_value()) << graph.error().message;
  EXPECT_EQ(graph->node_count(), 2u);
  EXPECT_EQ(graph->get_node("a")->concurrency, 1u);
  EXPECT_EQ(graph->edge_count(), 1u);
  auto order = graph::topological_order(*graph);
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(*order, (Names{"a", "b"}));
}

}  // namespace
}  // namespace agent_dag::derive
