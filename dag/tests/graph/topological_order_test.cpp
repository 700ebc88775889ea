/*
 * Tests topological_order: the order is the reverse of a depth-first finishing order, a cycle
 * fails with DagCycleDetected naming one node, and a 100000-node chain still completes.
 */
#include "agent_dag/graph/topological_order.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/graph_builder.hpp"

namespace agent_dag::graph {
namespace {

using test_support::graph_of;
using Names = std::vector<std::string>;

// The search starts from nodes in insertion order and follows edges oldest first. Diamond: from a
// it enters b, finishes d then b, enters c (d already done), finishes c then a; finishing order d,
// b, c, a reversed gives a, c, b, d. Unconnected nodes come out reversed, b before a.
TEST(TopologicalOrderTest, OrdersFollowTheReversedFinishingOrder) {
  struct Case {
    std::string_view name;
    DagGraph graph;
    Names order;
  };
  std::vector<Case> cases;
  cases.push_back({"Empty", DagGraph(), {}});
  cases.push_back({"EdgesABThenAC", graph_of({"a", "b", "c"}, {{"a", "b"}, {"a", "c"}}), {"a", "c", "b"}});
  cases.push_back({"EdgesACThenAB", graph_of({"a", "b", "c"}, {{"a", "c"}, {"a", "b"}}), {"a", "b", "c"}});
  cases.push_back({"NoEdgesReverseInsertion", graph_of({"a", "b"}, {}), {"b", "a"}});
  cases.push_back({"SingleEdgeBC", graph_of({"a", "b", "c"}, {{"b", "c"}}), {"b", "c", "a"}});
  cases.push_back({"Diamond", graph_of({"a", "b", "c", "d"}, {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}}),
                   {"a", "c", "b", "d"}});
  cases.push_back({"ProducerAddedLater", graph_of({"b", "a"}, {{"a", "b"}}), {"a", "b"}});
  cases.push_back({"SameNameTwice", graph_of({"a", "a"}, {}), {"a", "a"}});
  cases.push_back({"ParallelEdges", graph_of({"a", "b"}, {{"a", "b"}, {"a", "b"}}), {"a", "b"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto order = topological_order(c.graph);
    ASSERT_TRUE(order.has_value()) << order.error().message;
    EXPECT_EQ(*order, c.order);
  }
}

// The named node is the one whose edge leads back into the current search path: in a→b→a the
// search from a reaches b, whose edge returns to a, so b is named; details lists just that name,
// and the error is not retryable.
TEST(TopologicalOrderTest, CycleNamesOneNode) {
  struct Case {
    std::string_view name;
    DagGraph graph;
    std::string node;
  };
  std::vector<Case> cases;
  cases.push_back({"SelfLoop", graph_of({"a"}, {{"a", "a"}}), "a"});
  cases.push_back({"SelfLoopBehindAnEdge", graph_of({"a", "b"}, {{"a", "b"}, {"b", "b"}}), "b"});
  cases.push_back({"TwoNodeCycleNamesB", graph_of({"a", "b"}, {{"a", "b"}, {"b", "a"}}), "b"});
  cases.push_back({"ThreeNodeCycleNamesC", graph_of({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}, {"c", "a"}}), "c"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto order = topological_order(c.graph);
    ASSERT_FALSE(order.has_value());
    EXPECT_EQ(order.error().code, agent_proto::FrameworkErrorCode::DagCycleDetected);
    EXPECT_EQ(order.error().message, "Cycle detected involving nodes: " + c.node);
    EXPECT_EQ(order.error().details, agent_proto::Json({{"cycle_nodes", {c.node}}}));
    EXPECT_FALSE(order.error().retryable);
  }
}

// A recursive search 100000 levels deep could exhaust the stack; the order still runs from n0 to
// n99999.
TEST(TopologicalOrderTest, DeepChainNeedsNoRecursion) {
  constexpr int kDepth = 100000;
  const DagGraph graph = test_support::chain_graph(kDepth);
  auto order = topological_order(graph);
  ASSERT_TRUE(order.has_value());
  ASSERT_EQ(order->size(), static_cast<std::size_t>(kDepth));
  EXPECT_EQ(order->front(), "n0");
  EXPECT_EQ(order->back(), "n" + std::to_string(kDepth - 1));
}

}  // namespace
}  // namespace agent_dag::graph
