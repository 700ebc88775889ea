/*
 * Tests how closure nodes get instance ids and how their bindings are rewritten to point at those
 * ids. A worker that appears in more than one scope gets its name, "@" and its scope names joined
 * by "/". A worker that appears once keeps its bare name. Each agent named in a binding is then
 * rewritten to the producer instance the consumer's scope can reach, using a ProducerTable that
 * lists each producer's scopes and ids. The tests also cover the errors reported when a binding
 * fails to parse or no instance is in reach.
 */
#include "agent_dag/closure/instance_ids.hpp"

#include <gtest/gtest.h>

#include "agent_proto/binding/debug_form.hpp"
#include "support/graph_builder.hpp"

namespace agent_dag::closure {
namespace {

using agent_proto::BindingExpr;
using agent_proto::FrameworkErrorCode;
using test_support::binding_of;
using test_support::read_json;

// Builds a node whose instance id starts as its worker name, so the assignment pass must replace
// it for repeated workers. Bindings default to none.
ClosureNode scoped_node(std::string worker, Scope scope, graph::BindingMap bindings = {}) {
  ClosureNode node;
  node.worker_name = worker;
  node.instance_id = std::move(worker);
  node.scope = std::move(scope);
  node.bindings = std::move(bindings);
  return node;
}

// Shows the parsed expression's debug form, or "<text ...>" when the binding still holds only
// unparsed text. This lets the test see that the rewrite pass parsed each text binding.
std::string debug_of(const agent_proto::Binding& binding) {
  if (binding.expr() == nullptr) return "<text " + *binding.text() + ">";
  return agent_proto::binding::debug_form(*binding.expr());
}

TEST(InstanceIdsTest, IdsAndRewrittenBindings) {
  std::vector<ClosureNode> nodes = {
      scoped_node("W", {"R", "T1"}),
      scoped_node("W", {"R", "T2"}),
      scoped_node("V", {}),
      scoped_node("V", {"R", "T1"}),
      scoped_node("Solo", {"R", "T1"}),
      scoped_node("C", {"R", "T1", "X"},
                   test_support::text_bindings({{"w", "W.out.text"}, {"ghost", "Nobody.x"}, {"prev", "loop(\"W.draft\")"},
                                                {"v", "V.y"}, {"solo", "Solo.z"}})),
      scoped_node("D", {"R"}, test_support::text_bindings({{"v", "V.y"}})),
  };
  // The pass rewrites the nodes in place, and its result only reports success or the error.
  auto assigned = assign_instance_ids_and_rewrite_bindings(nodes);
  ASSERT_TRUE(assigned.has_value()) << assigned.error().message;
  std::vector<std::string> ids;
  for (const auto& node : nodes) ids.push_back(node.instance_id);
  // W and V each appear twice, so both get scoped ids, and V at the empty scope becomes "V@".
  // Solo, C and D appear once and keep their bare names.
  EXPECT_EQ(ids, (std::vector<std::string>{"W@R/T1", "W@R/T2", "V@", "V@R/T1", "Solo", "C", "D"}));

  const auto& c = nodes[5].bindings;
  // Consumer C sits at R/T1/X. W@R/T1's scope is a prefix of that, but W@R/T2's is not.
  EXPECT_EQ(debug_of(c.at("w")), R"(FieldRef { agent: "W@R/T1", field_path: ["out", "text"] })");
  // An agent with no entry in the table keeps its name unchanged.
  EXPECT_EQ(debug_of(c.at("ghost")), R"(FieldRef { agent: "Nobody", field_path: ["x"] })");
  // The loop(...) text is parsed into a Loop with a Null default, and its agent is rewritten like
  // any field reference.
  EXPECT_EQ(debug_of(c.at("prev")), R"(Loop { agent: "W@R/T1", field_path: ["draft"], default: Null })");
  // V@ (empty scope) and V@R/T1 are both in reach of R/T1/X, so the longer scope wins.
  EXPECT_EQ(debug_of(c.at("v")), R"(FieldRef { agent: "V@R/T1", field_path: ["y"] })");
  EXPECT_EQ(debug_of(c.at("solo")), R"(FieldRef { agent: "Solo", field_path: ["z"] })");
  // D sits at scope R, where R/T1 is out of reach, so only V@ remains.
  EXPECT_EQ(debug_of(nodes[6].bindings.at("v")), R"(FieldRef { agent: "V@", field_path: ["y"] })");
}

// A binding that fails to parse gives BindingParseError with no details. The message puts the
// worker, the field and "(rewrite pass)" ahead of the parser's own message.
TEST(InstanceIdsTest, RewritePassParseError) {
  std::vector<ClosureNode> nodes = {scoped_node("A", {}, test_support::text_bindings({{"x", "each(\"nodot\")"}}))};
  auto assigned = assign_instance_ids_and_rewrite_bindings(nodes);
  ASSERT_FALSE(assigned.has_value());
  EXPECT_EQ(assigned.error().code, FrameworkErrorCode::BindingParseError);
  EXPECT_EQ(assigned.error().message,
            "Worker 'A' field 'x' (rewrite pass): [BindingParseError] Failed to parse binding expression 'nodot': "
            "expected 'agent.field' format with at least one dot");
  EXPECT_FALSE(assigned.error().details.has_value());
}

// Each table entry maps a producer name to (scope, instance id) pairs, kept in listed order.
TEST(InstanceIdsTest, ProducerChoice) {
  const ProducerTable table = {
      {"W", {{{"R", "T1"}, "W@R/T1"}, {{"R", "T2"}, "W@R/T2"}}},
      {"V", {{{}, "V@"}, {{"R", "T1"}, "V@R/T1"}}},
      {"Tie", {{{"R"}, "first"}, {{"R"}, "second"}}},
      {"Solo", {{{"S"}, "Solo"}}},
  };
  struct Case {
    std::string_view name;
    std::string producer;
    Scope consumer_scope;
    std::string chosen;
  };
  // Solo's only scope, S, is not a prefix of R, yet a lone instance is chosen anyway. Tie's two
  // equal-length scopes resolve to the one listed first.
  const std::vector<Case> cases = {
      {"NoInstanceKeepsName", "Nobody", {"R"}, "Nobody"},
      {"OnlyInstanceEvenOutOfReach", "Solo", {"R"}, "Solo"},
      {"DeepestWithinReach", "W", {"R", "T1", "X"}, "W@R/T1"},
      {"EmptyScopeOnlyOneInReach", "V", {"R"}, "V@"},
      {"LongerScopeWins", "V", {"R", "T1"}, "V@R/T1"},
      {"FirstOfEquallyLong", "Tie", {"R", "X"}, "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The consumer name "C" is passed only so that it can appear in error messages and details.
    auto chosen = resolve_producer_instance_id(c.producer, "C", c.consumer_scope, table);
    ASSERT_TRUE(chosen.has_value()) << chosen.error().message;
    EXPECT_EQ(*chosen, c.chosen);
  }

  // Consumer scope ["X"] has neither ["R","T1"] nor ["R","T2"] as a prefix, and W has two
  // instances, so the choice is refused. The candidate scopes are listed in both the message and
  // the JSON details.
  auto refused = resolve_producer_instance_id("W", "C", {"X"}, table);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, FrameworkErrorCode::DagValidationFailed);
  EXPECT_EQ(refused.error().message,
            R"(Binding from consumer 'C' at scope ["X"] references multi-instance producer 'W' with no in-scope )"
            R"(instance (candidates: [["R", "T1"], ["R", "T2"]]).)");
  EXPECT_EQ(refused.error().details,
            read_json(R"({"candidate_scopes":[["R","T1"],["R","T2"]],"consumer":"C","consumer_scope":["X"],"producer":"W"})"));
}

// Every agent name inside a composite expression is rewritten. Strings that are not agent
// references stay as written: the Default fallback text, the When condition text and the Input
// field name.
TEST(InstanceIdsTest, RewriteReachesEveryAgentOfAnExpression) {
  // At consumer scope R/T, a's scopes [] and [R] are both in reach, and [R] is longer, giving
  // "a@R". b's only id is "b", and c has no entry, so it keeps its name.
  const ProducerTable table = {{"a", {{{}, "a@"}, {{"R"}, "a@R"}}}, {"b", {{{"R"}, "b"}}}};
  struct Case {
    std::string_view name;
    std::string binding;
    std::string rewritten;
  };
  const std::vector<Case> cases = {
      {"Merge",
       R"({"type":"merge","sources":[{"type":"field_ref","agent":"a","field_path":["x"]},{"type":"stream","agent":"b"}]})",
       R"(Merge { sources: [FieldRef { agent: "a@R", field_path: ["x"] }, Stream { agent: "b" }] })"},
      {"DefaultKeepsFallback",
       R"({"type":"default","primary":{"type":"on_failure","agent":"a","accessor":"error"},"fallback":"a"})",
       R"(Default { primary: OnFailure { agent: "a@R", accessor: Error }, fallback: String("a") })"},
      {"WhenKeepsCondition",
       R"({"type":"when","condition":"a.ok == true","then_expr":{"type":"collect_count","agent":"a"},"else_expr":{"type":"input","field":"a"}})",
       R"(When { condition: "a.ok == true", then_expr: CollectCount { agent: "a@R" }, else_expr: Input { field: "a" } })"},
      {"RaceEveryAgent", R"({"type":"race","agents":["a","b","c"],"cancel_losers":true})",
       R"(Race { agents: ["a@R", "b", "c"], cancel_losers: true })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto expr = binding_of(c.binding).resolve();
    ASSERT_TRUE(expr.has_value());
    auto rewritten = rewrite_expr_agents(std::move(*expr), "C", {"R", "T"}, table);
    ASSERT_TRUE(rewritten.has_value()) << rewritten.error().message;
    EXPECT_EQ(agent_proto::binding::debug_form(*rewritten), c.rewritten);
  }

  // At scope [R], neither a@R/T1 nor a@R/T2 is in reach. The race is refused even though "b",
  // listed first, resolves.
  const ProducerTable split = {{"a", {{{"R", "T1"}, "a@R/T1"}, {{"R", "T2"}, "a@R/T2"}}}};
  auto refused = rewrite_expr_agents(*binding_of(R"({"type":"race","agents":["b","a"],"cancel_losers":false})").resolve(),
                                     "C", {"R"}, split);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, FrameworkErrorCode::DagValidationFailed);
}

}  // namespace
}  // namespace agent_dag::closure
