/*
 * Tests is_cyclic and strongly_connected_components on small named graphs and on a 100000-node
 * cycle; named turns each component's node indices into names, keeping the order returned, so
 * expectations read as names.
 */
#include "agent_dag/graph/cycle_search.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/graph_builder.hpp"

namespace agent_dag::graph {
namespace {

using test_support::graph_of;
using Components = std::vector<std::vector<std::string>>;

Components named(const DagGraph& graph, const std::vector<std::vector<NodeIndex>>& components) {
  Components out;
  for (const auto& component : components) {
    std::vector<std::string> names;
    for (NodeIndex index : component) names.push_back(graph.nodes()[index].info.name);
    out.push_back(std::move(names));
  }
  return out;
}

// CycleAwayFromStart has no cycle reachable from a, so the search must start from every node, and
// a single self edge is enough to make a graph cyclic.
TEST(CycleSearchTest, FindsCyclesIncludingSelfLoops) {
  struct Case {
    std::string_view name;
    DagGraph graph;
    bool cyclic;
  };
  std::vector<Case> cases;
  cases.push_back({"Empty", DagGraph(), false});
  cases.push_back({"Chain", graph_of({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}}), false});
  cases.push_back({"Diamond", graph_of({"a", "b", "c", "d"}, {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}}), false});
  cases.push_back({"SelfLoop", graph_of({"a"}, {{"a", "a"}}), true});
  cases.push_back({"TwoNodes", graph_of({"a", "b"}, {{"a", "b"}, {"b", "a"}}), true});
  cases.push_back({"CycleAwayFromStart", graph_of({"a", "b", "c"}, {{"b", "c"}, {"c", "b"}}), true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_cyclic(c.graph), c.cyclic);
  }
}

// Components come out in the order their searches finish, and within one the node the search
// entered first comes last: with a→b, b completes before a, and the two-node cycle yields b then
// a. A self loop is still a one-node component, like a node without one, so components alone do
// not reveal cycles.
TEST(CycleSearchTest, ComponentsInCompletionOrderRootLast) {
  struct Case {
    std::string_view name;
    DagGraph graph;
    Components components;
  };
  std::vector<Case> cases;
  cases.push_back({"Empty", DagGraph(), {}});
  cases.push_back({"EdgeAB", graph_of({"a", "b"}, {{"a", "b"}}), {{"b"}, {"a"}}});
  cases.push_back({"TwoNodeCycle", graph_of({"a", "b"}, {{"a", "b"}, {"b", "a"}}), {{"b", "a"}}});
  cases.push_back({"CycleBelowA", graph_of({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}, {"c", "b"}}), {{"c", "b"}, {"a"}}});
  cases.push_back({"ThreeNodeCycle", graph_of({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}, {"c", "a"}}),
                   {{"c", "b", "a"}}});
  cases.push_back({"TwoCycles", graph_of({"a", "b", "c", "d"}, {{"a", "b"}, {"b", "a"}, {"c", "d"}, {"d", "c"}}),
                   {{"b", "a"}, {"d", "c"}}});
  cases.push_back({"SelfLoopIsItsOwnComponent", graph_of({"a"}, {{"a", "a"}}), {{"a"}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(named(c.graph, strongly_connected_components(c.graph)), c.components);
  }
}

// The single component of all 100000 nodes shows the chain is closed into one cycle, with index 0,
// where the search starts, last; a recursive search this deep could exhaust the stack.
TEST(CycleSearchTest, DeepCycleNeedsNoRecursion) {
  constexpr int kDepth = 100000;
  const DagGraph graph = test_support::chain_graph(kDepth, true);
  EXPECT_TRUE(is_cyclic(graph));
  const auto components = strongly_connected_components(graph);
  ASSERT_EQ(components.size(), 1u);
  EXPECT_EQ(components[0].size(), static_cast<std::size_t>(kDepth));
  EXPECT_EQ(components[0].back(), 0u);
}

}  // namespace
}  // namespace agent_dag::graph
