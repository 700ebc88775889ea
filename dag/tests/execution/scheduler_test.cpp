/*
 * Exercises Scheduler, which keeps a status for each node of a RunTopology and offers as ready
 * only the pending nodes its rules allow. Ready nodes come in topological order, and no more of
 * them than the free slots under max_parallel. Tests drive it with mark_running, mark_completed
 * and the other marks, by id or by name, then read ready_nodes, running_count, is_complete and
 * names_in. A scheduler is made either from a prebuilt topology or from a DagGraph, and both paths
 * refuse a max_parallel of zero.
 */
#include "agent_dag/execution/scheduler.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/graph_builder.hpp"

namespace agent_dag::execution {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::LoopConfig;
using agent_proto::NodeStatus;
using Names = std::vector<std::string>;

// A topology over `names` (ids in list order) whose topological order is the list order, with
// the edges given as name pairs in the order added.
std::shared_ptr<const RunTopology> topology(const Names& names,
                                            const std::vector<std::pair<std::string, std::string>>& edges = {},
                                            const std::vector<LoopConfig>& loops = {}) {
  // Ids follow list position and the order is the identity, so the topological order equals the
  // list order.
  std::vector<NodeId> order;
  for (NodeId id = 0; id < names.size(); ++id) order.push_back(id);
  std::vector<TopologyEdge> edge_ids;
  // Linear lookup. An unknown name records a failure and maps to id 0, so building goes on.
  const auto id_of = [&](const std::string& name) {
    for (NodeId id = 0; id < names.size(); ++id) {
      if (names[id] == name) return id;
    }
    ADD_FAILURE() << "no node " << name;
    return NodeId{0};
  };
  for (const auto& [source, target] : edges) edge_ids.push_back({id_of(source), id_of(target)});
  return std::make_shared<const RunTopology>(names, order, edge_ids, loops);
}

Scheduler scheduler(std::shared_ptr<const RunTopology> shape, std::uint32_t max_parallel) {
  auto made = Scheduler::create(std::move(shape), max_parallel);
  EXPECT_TRUE(made.has_value());
  return std::move(*made);
}

Scheduler scheduler_of(const graph::DagGraph& graph, std::uint32_t max_parallel) {
  auto made = Scheduler::create(graph, max_parallel);
  EXPECT_TRUE(made.has_value());
  return std::move(*made);
}

// Zero is refused with a malformed-message error whose details name the field and its value.
TEST(SchedulerTest, MaxParallelZeroIsRefused) {
  auto made = Scheduler::create(topology({"a"}), 0);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().code, FrameworkErrorCode::ProtoMalformedMessage);
  EXPECT_EQ(made.error().message, "max_parallel must be >= 1");
  EXPECT_EQ(made.error().details, agent_proto::Json::parse(R"({"field":"max_parallel","value":0})"));
  EXPECT_FALSE(made.error().retryable);
}

TEST(SchedulerTest, EmptyTableIsCompleteAndHasNothingReady) {
  auto table = scheduler(topology({}), 1);
  EXPECT_TRUE(table.is_complete());
  EXPECT_TRUE(table.ready_nodes().empty());
}

// Three independent nodes share two slots. Ready lists only as many nodes as slots are free, and a
// running node is no longer ready. Completing a frees a slot for c, while b keeps the running
// count at 1.
TEST(SchedulerTest, ReadyNodesStopAtTheFreeSlots) {
  auto table = scheduler(topology({"a", "b", "c"}), 2);
  EXPECT_EQ(table.ready_node_names(), (Names{"a", "b"}));
  table.mark_running(0);
  EXPECT_EQ(table.ready_node_names(), (Names{"b"}));
  table.mark_running(1);
  EXPECT_TRUE(table.ready_node_names().empty());
  table.mark_completed(0);
  EXPECT_EQ(table.ready_node_names(), (Names{"c"}));
  EXPECT_EQ(table.running_count(), 1U);
}

// b has two predecessors and becomes ready only once both have finished. Every terminal status of
// a, failed, skipped and cancelled included, counts as finished.
TEST(SchedulerTest, ANodeWaitsForEveryPredecessorToFinish) {
  struct Case {
    std::string_view name;
    NodeStatus a_end;
  };
  const std::vector<Case> cases = {{"Completed", NodeStatus::completed},
                                   {"Failed", NodeStatus::failed},
                                   {"Skipped", NodeStatus::skipped},
                                   {"Cancelled", NodeStatus::cancelled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = scheduler(topology({"a", "x", "b"}, {{"a", "b"}, {"x", "b"}}), 4);
    EXPECT_EQ(table.ready_node_names(), (Names{"a", "x"}));
    table.mark_running(0);
    table.mark_running(1);
    table.mark_completed(1);
    EXPECT_TRUE(table.ready_node_names().empty());
    table.mark("a", c.a_end);
    EXPECT_EQ(table.ready_node_names(), (Names{"b"}));
    EXPECT_FALSE(table.is_complete());
    // Skipping the last pending node leaves every node terminal, so the table is complete.
    table.mark_skipped(2);
    EXPECT_TRUE(table.is_complete());
  }
}

// Readiness follows the predecessor's current status: setting a back to running holds b back again
// until a ends, here as failed.
TEST(SchedulerTest, AFinishedNodeMarkedAgainHoldsItsSuccessorsBack) {
  auto table = scheduler(topology({"a", "b"}, {{"a", "b"}}), 2);
  table.mark_completed(0);
  EXPECT_EQ(table.ready_node_names(), (Names{"b"}));
  table.mark_running(0);
  EXPECT_TRUE(table.ready_node_names().empty());
  table.mark_failed(0);
  EXPECT_EQ(table.ready_node_names(), (Names{"b"}));
}

// A duplicate edge yields two predecessor entries, yet one completion of a satisfies both.
TEST(SchedulerTest, TwoEdgesFromOneNodeCountTwice) {
  auto table = scheduler(topology({"a", "b"}, {{"a", "b"}, {"a", "b"}}), 2);
  EXPECT_EQ(table.topology().predecessors(1).size(), 2U);
  EXPECT_TRUE(table.ready_node_names() == Names{"a"});
  table.mark_completed(0);
  EXPECT_EQ(table.ready_node_names(), (Names{"b"}));
}

// Only b was marked running, so completing a, which never ran, does not lower the count.
TEST(SchedulerTest, CompletedWithoutRunningLeavesTheRunningCountAlone) {
  auto table = scheduler(topology({"a", "b"}), 2);
  table.mark_running(1);
  table.mark_completed(0);
  EXPECT_EQ(table.running_count(), 1U);
  EXPECT_EQ(table.status(0), NodeStatus::completed);
}

// An unknown name is added on its first mark and counts toward running_count and completion. It
// has no place in the topology, so it is never offered as ready, and the table is not complete
// while it runs.
TEST(SchedulerTest, NamesOutsideTheGraphAreAddedAndNeverReady) {
  auto table = scheduler(topology({"a"}), 2);
  EXPECT_FALSE(table.status("ghost").has_value());
  table.mark("ghost", NodeStatus::running);
  EXPECT_EQ(table.status("ghost"), NodeStatus::running);
  EXPECT_EQ(table.running_count(), 1U);
  table.mark_completed(0);
  EXPECT_FALSE(table.is_complete());
  EXPECT_TRUE(table.ready_nodes().empty());
  table.mark("ghost", NodeStatus::skipped);
  EXPECT_TRUE(table.is_complete());
  EXPECT_EQ(table.names_in(NodeStatus::skipped), (Names{"ghost"}));
}

// head and tail form a loop, with the edge running from tail to head. tail has no predecessor but
// waits for head to run, and head waits on tail, so at first nothing is ready and nothing is
// finished.
TEST(SchedulerTest, ALoopTailIsReadyOnlyWhileItsHeadRuns) {
  LoopConfig loop;
  loop.between = {"head", "tail"};
  // The pair given against the edge: the tail comes first in the graph.
  auto table = scheduler(topology({"tail", "head", "after"}, {{"tail", "head"}, {"head", "after"}}, {loop}), 3);
  EXPECT_TRUE(table.ready_nodes().empty());
  EXPECT_FALSE(table.is_complete());
  table.mark_running(1);
  EXPECT_EQ(table.ready_node_names(), (Names{"tail"}));
  // Once head completes, tail is no longer offered, and after, whose predecessor head has
  // finished, is.
  table.mark_completed(1);
  EXPECT_EQ(table.ready_node_names(), (Names{"after"}));
}

TEST(SchedulerTest, ReadyNodesFollowTheTopologicalOrder) {
  // Order c, a, b: ids are given in another order than the topological one.
  const Names names{"a", "b", "c"};
  // Ids 0, 1 and 2 name a, b and c, and ready nodes come out in the given order rather than by id.
  const std::vector<NodeId> order{2, 0, 1};
  auto shape = std::make_shared<const RunTopology>(names, order, std::vector<TopologyEdge>{},
                                                   std::vector<LoopConfig>{});
  auto table = scheduler(shape, 3);
  EXPECT_EQ(table.ready_node_names(), (Names{"c", "a", "b"}));
}

// names_in sorts by name, not by id: d (id 0) comes after a (id 3).
TEST(SchedulerTest, ListsNodesByStateInNameOrder) {
  auto table = scheduler(topology({"d", "b", "c", "a"}), 4);
  table.mark_skipped(0);
  table.mark_skipped(3);
  table.mark_cancelled(2);
  EXPECT_EQ(table.names_in(NodeStatus::skipped), (Names{"a", "d"}));
  EXPECT_EQ(table.names_in(NodeStatus::cancelled), (Names{"c"}));
  EXPECT_EQ(table.names_in(NodeStatus::pending), (Names{"b"}));
}

// The graph path checks max_parallel before it looks for a cycle. With one slot the cycle is
// reported.
TEST(SchedulerTest, FromAGraphRefusesZeroBeforeACycle) {
  auto made = Scheduler::create(test_support::chain_graph(3, true), 0);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message, "max_parallel must be >= 1");
  auto cyclic = Scheduler::create(test_support::chain_graph(3, true), 1);
  ASSERT_FALSE(cyclic.has_value());
  EXPECT_EQ(cyclic.error().code, FrameworkErrorCode::DagCycleDetected);
}

TEST(SchedulerTest, FromAGraphFollowsItsOrdersAndEdges) {
  // Nodes without edges come out in reverse insertion order.
  auto table = scheduler_of(test_support::graph_of({"a", "b", "c"}, {}), 3);
  EXPECT_EQ(table.ready_node_names(), (Names{"c", "b", "a"}));
  auto diamond = scheduler_of(test_support::graph_of({"a", "b", "c", "d"}, {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}}), 4);
  EXPECT_EQ(diamond.ready_node_names(), (Names{"a"}));
  diamond.mark("a", NodeStatus::completed);
  // In the diamond, c comes before b once a completes, and c is both d's first predecessor and a's
  // first successor.
  EXPECT_EQ(diamond.ready_node_names(), (Names{"c", "b"}));
  const RunTopology& shape = diamond.topology();
  const auto d = *shape.find("d");
  ASSERT_EQ(shape.predecessors(d).size(), 2U);
  EXPECT_EQ(shape.name(shape.predecessors(d)[0]), "c");
  EXPECT_EQ(shape.name(shape.successors(*shape.find("a"))[0]), "c");
}

}  // namespace
}  // namespace agent_dag::execution
