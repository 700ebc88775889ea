/*
 * Checks that apply_scope_to_graph copies each closure node's scope onto the graph node named by
 * its instance id, and leaves graph nodes whose closure scope is empty without a scope.
 */
#include "agent_dag/closure/apply_scope.hpp"

#include <gtest/gtest.h>

#include "support/graph_builder.hpp"

namespace agent_dag::closure {
namespace {

// The instance id starts equal to the worker name; a test reassigns it where the graph node
// carries a qualified id.
ClosureNode closure_node(std::string worker, Scope scope) {
  ClosureNode node;
  node.worker_name = worker;
  node.instance_id = std::move(worker);
  node.scope = std::move(scope);
  return node;
}

TEST(ApplyScopeTest, CopiesNonEmptyScopesOntoNodes) {
  graph::DagGraph graph = test_support::graph_of({"W@R/T1", "Solo", "Free"}, {});
  Closure closure;
  // Ghost names no graph node; the test only checks that the named nodes end up as expected with
  // it present.
  closure.nodes = {closure_node("W", {"R", "T1"}), closure_node("Solo", {"R"}), closure_node("Free", {}),
                   closure_node("Ghost", {"R"})};
  // The graph node is located by instance id, not worker name, so W's scope lands on "W@R/T1".
  closure.nodes[0].instance_id = "W@R/T1";
  apply_scope_to_graph(graph, closure);
  EXPECT_EQ(graph.get_node("W@R/T1")->scope, (Scope{"R", "T1"}));
  EXPECT_EQ(graph.get_node("Solo")->scope, Scope{"R"});
  EXPECT_FALSE(graph.get_node("Free")->scope.has_value());
}

TEST(ApplyScopeTest, AllEmptyScopesChangeNothing) {
  graph::DagGraph graph = test_support::graph_of({"A", "B"}, {});
  Closure closure;
  closure.nodes = {closure_node("A", {}), closure_node("B", {})};
  apply_scope_to_graph(graph, closure);
  EXPECT_FALSE(graph.get_node("A")->scope.has_value());
  EXPECT_FALSE(graph.get_node("B")->scope.has_value());
}

}  // namespace
}  // namespace agent_dag::closure
