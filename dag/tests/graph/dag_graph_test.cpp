/*
 * Tests DagGraph's bookkeeping: nodes and edges are kept by position, a name map points each name
 * at its latest node, adjacency lists come from the stored edges, and setters edit the named
 * node's info in place.
 */
#include "agent_dag/graph/dag_graph.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/graph_builder.hpp"

namespace agent_dag::graph {
namespace {

using test_support::graph_of;
using test_support::plain_node;
using Names = std::vector<std::string>;

TEST(DagGraphTest, EmptyGraphHasNoNamesAndNoRoots) {
  DagGraph graph;
  EXPECT_TRUE(graph.node_names().empty());
  EXPECT_TRUE(graph.root_nodes().empty());
  EXPECT_EQ(graph.node_count(), 0u);
  EXPECT_EQ(graph.edge_count(), 0u);
  EXPECT_TRUE(graph.loops().empty());
  EXPECT_TRUE(graph.fan_out_configs().empty());
  EXPECT_TRUE(graph.fan_in_configs().empty());
}

// Both lists put the newest edge first (a→b then a→c gives c, b), keep duplicates from parallel
// edges, list a self loop in both directions, and come back empty for an unknown name.
TEST(DagGraphTest, AdjacencyListsRunNewestEdgeFirst) {
  struct Case {
    std::string_view name;
    DagGraph graph;
    std::string node;
    Names successors;
    Names predecessors;
  };
  std::vector<Case> cases;
  cases.push_back({"TwoEdgesFromA", graph_of({"a", "b", "c"}, {{"a", "b"}, {"a", "c"}}), "a", {"c", "b"}, {}});
  cases.push_back({"PredecessorsOfB", graph_of({"a", "b", "c"}, {{"a", "b"}, {"a", "c"}}), "b", {}, {"a"}});
  cases.push_back({"TwoEdgesIntoC", graph_of({"a", "b", "c"}, {{"a", "c"}, {"b", "c"}}), "c", {}, {"b", "a"}});
  cases.push_back({"SelfLoopInBothLists", graph_of({"a"}, {{"a", "a"}}), "a", {"a"}, {"a"}});
  cases.push_back({"ParallelEdgesListedTwice", graph_of({"a", "b"}, {{"a", "b"}, {"a", "b"}}), "a", {"b", "b"}, {}});
  cases.push_back({"UnknownName", graph_of({"a", "b"}, {{"a", "b"}}), "zz", {}, {}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.graph.successors(c.node), c.successors);
    EXPECT_EQ(c.graph.predecessors(c.node), c.predecessors);
  }
}

// Roots are nodes with no incoming edge, in insertion order; a self loop counts as incoming, a
// cycle leaves none, and two nodes sharing a name are both listed.
TEST(DagGraphTest, RootNodesInInsertionOrder) {
  struct Case {
    std::string_view name;
    DagGraph graph;
    Names roots;
  };
  std::vector<Case> cases;
  cases.push_back({"NoEdges", graph_of({"c", "a", "b"}, {}), {"c", "a", "b"}});
  cases.push_back({"Chain", graph_of({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}}), {"a"}});
  cases.push_back({"SelfLoopIsNotARoot", graph_of({"a", "b"}, {{"a", "a"}}), {"b"}});
  cases.push_back({"NoRootInACycle", graph_of({"a", "b"}, {{"a", "b"}, {"b", "a"}}), {}});
  cases.push_back({"SameNameTwiceWithoutEdges", graph_of({"a", "a"}, {}), {"a", "a"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.graph.root_nodes(), c.roots);
  }
}

// The source is checked before the target, so when both are unknown only the source is reported,
// and a refused edge is not stored.
TEST(DagGraphTest, AddEdgeRefusesUnknownEndpoints) {
  struct Case {
    std::string_view name;
    std::string source;
    std::string target;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"UnknownSource", "x", "b", "Source node 'x' not found"},
      {"UnknownTarget", "a", "y", "Target node 'y' not found"},
      {"BothUnknownReportsSource", "x", "y", "Source node 'x' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DagGraph graph = graph_of({"a", "b"}, {});
    auto added = graph.add_edge(c.source, c.target, DagEdgeInfo{});
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), c.error);
    EXPECT_EQ(graph.edge_count(), 0u);
  }
}

// add_node and add_edge return zero-based positions, and a stored edge refers to its endpoints by
// node position while keeping its info unchanged.
TEST(DagGraphTest, AddNodeAndEdgeReturnPositions) {
  DagGraph graph;
  EXPECT_EQ(graph.add_node(plain_node("a")).value(), 0u);
  EXPECT_EQ(graph.add_node(plain_node("b")).value(), 1u);
  DagEdgeInfo info;
  info.fields.push_back(FieldFlow{"x", "a", {"text"}, "a.text"});
  EXPECT_EQ(graph.add_edge("a", "b", info).value(), 0u);
  ASSERT_EQ(graph.edges().size(), 1u);
  EXPECT_EQ(graph.edges()[0].source, 0u);
  EXPECT_EQ(graph.edges()[0].target, 1u);
  EXPECT_EQ(graph.edges()[0].info, info);
}

// Adding a second node named a keeps both, but get_node, index_of and node_names see only the
// later one; the first stays reachable through nodes() alone.
TEST(DagGraphTest, SameNameTwiceReachesOnlyTheSecondNode) {
  DagGraph graph;
  DagNodeInfo first = plain_node("a");
  first.worker_name = "first";
  DagNodeInfo second = plain_node("a");
  second.worker_name = "second";
  ASSERT_TRUE(graph.add_node(first).has_value());
  ASSERT_TRUE(graph.add_node(second).has_value());
  ASSERT_NE(graph.get_node("a"), nullptr);
  EXPECT_EQ(graph.get_node("a")->worker_name, "second");
  EXPECT_EQ(graph.index_of("a"), 1u);
  EXPECT_EQ(graph.node_count(), 2u);
  EXPECT_EQ(graph.node_names(), Names{"a"});
  EXPECT_EQ(graph.nodes()[0].info.worker_name, "first");
}

// Setters given an unknown name do nothing rather than fail, and a keeps its defaults: no scope,
// worker name equal to its node name, no policies, skip_downstream.
TEST(DagGraphTest, UnknownNameLookupsAndSettersChangeNothing) {
  DagGraph graph = graph_of({"a"}, {});
  EXPECT_EQ(graph.get_node("b"), nullptr);
  EXPECT_FALSE(graph.index_of("b").has_value());
  graph.set_node_scope("b", Names{"T"});
  graph.set_node_worker_name("b", "w");
  graph.set_node_validation_policies("b", {{"x", {agent_proto::ValidationPolicy::coerce, "submission"}}});
  graph.set_node_skip_policy("b", agent_proto::SkipPolicy::use_default);
  const DagNodeInfo& a = *graph.get_node("a");
  EXPECT_FALSE(a.scope.has_value());
  EXPECT_EQ(a.worker_name, "a");
  EXPECT_TRUE(a.validation_policies.empty());
  EXPECT_EQ(a.skip_policy, agent_proto::SkipPolicy::skip_downstream);
}

// Each setter replaces the member whole, set_node_scope with nullopt clears the scope, and other
// nodes are left alone.
TEST(DagGraphTest, SettersReplaceTheNamedNodesMembers) {
  DagGraph graph = graph_of({"a", "b"}, {});
  graph.set_node_scope("a", Names{"R", "T1"});
  graph.set_node_worker_name("a", "writer");
  const agent_proto::ValidationPolicyMap policies = {{"x", {agent_proto::ValidationPolicy::drop_field, "team:R"}}};
  graph.set_node_validation_policies("a", policies);
  graph.set_node_skip_policy("a", agent_proto::SkipPolicy::skip_optional);
  const DagNodeInfo& a = *graph.get_node("a");
  EXPECT_EQ(a.scope, Names({"R", "T1"}));
  EXPECT_EQ(a.worker_name, "writer");
  EXPECT_EQ(a.validation_policies, policies);
  EXPECT_EQ(a.skip_policy, agent_proto::SkipPolicy::skip_optional);
  graph.set_node_scope("a", std::nullopt);
  EXPECT_FALSE(graph.get_node("a")->scope.has_value());
  EXPECT_EQ(graph.get_node("b")->worker_name, "b");
}

// Fan-out settings are keyed by their third field and fan-in settings by their second, so a second
// fan-out for b replaces the first.
TEST(DagGraphTest, FanSettingsAreKeyedByTargetNodeAndReplaced) {
  DagGraph graph;
  graph.set_fan_out_config(FanOutConfig{"a", {"items"}, "b", "item"});
  graph.set_fan_out_config(FanOutConfig{"a", {"other"}, "b", "x"});
  graph.set_fan_in_config(FanInConfig{"b", "c", "all", std::string("x > 1")});
  ASSERT_EQ(graph.fan_out_configs().size(), 1u);
  EXPECT_EQ(graph.fan_out_configs().at("b"), (FanOutConfig{"a", {"other"}, "b", "x"}));
  EXPECT_EQ(graph.fan_in_configs().at("c").where_condition, "x > 1");
}

// Copying a node is deep: clearing the original's bindings and appending to its scope leave the
// copy intact; the copy also shows the retry defaults of one attempt, 1000 ms backoff, multiplier
// 2.0 and no retry_on.
TEST(DagGraphTest, NodesCopyWhole) {
  DagNodeInfo node = plain_node("a");
  node.bindings = test_support::text_bindings({{"x", "b.y"}});
  node.scope = Names{"T"};
  node.validation_policies = {{"x", {agent_proto::ValidationPolicy::coerce, "default"}}};
  DagNodeInfo copy = node;
  node.bindings.clear();
  node.scope->push_back("U");
  EXPECT_EQ(copy.bindings.size(), 1u);
  EXPECT_EQ(copy.scope, Names{"T"});
  EXPECT_EQ(copy.retry.max_attempts, 1u);
  EXPECT_EQ(copy.retry.backoff_ms, 1000u);
  EXPECT_EQ(copy.retry.backoff_multiplier, 2.0);
  EXPECT_FALSE(copy.retry.retry_on.has_value());
}

}  // namespace
}  // namespace agent_dag::graph
