/*
 * Checks how recovery references, meaning on_failure and on_complete of a node, are found in
 * binding expressions. It covers which parts of an expression are searched, the order and repeats
 * of the listed nodes, and whether any one binding of a node is enough. Expressions are built from
 * JSON through the codec, and node bindings from expression strings.
 */
#include "agent_dag/execution/recovery.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "support/json_text.hpp"

namespace agent_dag::execution {
namespace {

using agent_proto::BindingExpr;
using test_support::read_json;

// Parses a BindingExpr from JSON text. On a parse error it records a non-fatal failure and returns
// an EachIndex expression, so the remaining checks still run.
BindingExpr expr_of(std::string_view json_text) {
  auto expr = agent_proto::encoding::from_json<BindingExpr>(read_json(json_text));
  if (!expr) {
    ADD_FAILURE() << expr.error().message();
    return BindingExpr(BindingExpr::EachIndex{});
  }
  return std::move(*expr);
}

constexpr std::string_view kOnFailureA = R"({"type":"on_failure","agent":"a","accessor":"error"})";
constexpr std::string_view kLiteral = R"({"type":"literal","value":1})";

// Searched at any depth: the sources of merge, concat and coalesce, the primary of default and the
// else branch of when. Not searched: a when condition, a default fallback string, race, field_ref
// and collect. The node name must match exactly, as ab shows.
TEST(RecoveryTest, FindsRecoveriesAtAnyDepthInTheirPlaces) {
  struct Case {
    std::string_view name;
    std::string json;
    bool mentions;
  };
  const std::string on_failure(kOnFailureA);
  const std::string literal(kLiteral);
  const std::vector<Case> cases = {
      {"OnFailure", on_failure, true},
      {"OnCompleteAnyAccessor", R"({"type":"on_complete","agent":"a","accessor":"error_or_null"})", true},
      {"AnotherNode", R"({"type":"on_failure","agent":"ab","accessor":"error"})", false},
      {"MergeSource", R"({"type":"merge","sources":[)" + literal + "," + on_failure + "]}", true},
      {"ConcatSource", R"({"type":"concat","sources":[)" + on_failure + "]}", true},
      {"NestedThreeDeep",
       R"({"type":"coalesce","sources":[{"type":"default","primary":{"type":"when","condition":"x","then_expr":)"
           + literal + R"(,"else_expr":)" + on_failure + R"(},"fallback":null}]})",
       true},
      {"DefaultFallbackNotSearched", R"({"type":"default","primary":)" + literal + R"(,"fallback":"on_failure(a).error"})",
       false},
      {"WhenConditionNotSearched",
       R"({"type":"when","condition":"on_failure(a).error","then_expr":)" + literal + R"(,"else_expr":)" + literal + "}",
       false},
      {"Race", R"({"type":"race","agents":["a"],"cancel_losers":true})", false},
      {"FieldRef", R"({"type":"field_ref","agent":"a","field_path":[]})", false},
      {"Collect", R"({"type":"collect","agent":"a","field_path":[]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expr_mentions_recovery_for(expr_of(c.json), "a"), c.mentions);
  }
}

// Each mention is listed in the order met, with repeats kept, so x appears twice.
TEST(RecoveryTest, ListsTheNodesInTheOrderMet) {
  const auto expr = expr_of(R"({"type":"merge","sources":[{"type":"on_complete","agent":"x","accessor":"status"},)"
                            R"({"type":"on_failure","agent":"y","accessor":"error"},)"
                            R"({"type":"on_failure","agent":"x","accessor":"error"}]})");
  EXPECT_EQ(recovery_agents(expr), (std::vector<std::string>{"x", "y", "x"}));
}

TEST(RecoveryTest, ANodeRecoversThroughAnyOfItsBindings) {
  graph::DagNodeInfo node;
  node.bindings.emplace("plain", agent_proto::Binding("a.v"));
  // A binding that does not parse, such as on_failure(a with no closing parenthesis, counts as no
  // recovery and raises no error.
  node.bindings.emplace("broken", agent_proto::Binding("on_failure(a"));
  EXPECT_FALSE(node_has_recovery_for(node, "a"));
  node.bindings.emplace("handler", agent_proto::Binding("on_complete(a).status"));
  EXPECT_TRUE(node_has_recovery_for(node, "a"));
  EXPECT_FALSE(node_has_recovery_for(node, "b"));
  // A node with no bindings has no recovery for any node.
  EXPECT_FALSE(node_has_recovery_for(graph::DagNodeInfo{}, "a"));
}

}  // namespace
}  // namespace agent_dag::execution
