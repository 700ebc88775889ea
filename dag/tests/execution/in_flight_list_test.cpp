/*
 * Checks InFlightList, which holds the dispatched tasks that have not yet been drained. push adds
 * an entry and returns a shared handle, finish stores an outcome and reports whether the entry was
 * still listed, and drain hands back finished outcomes and removes their entries. take_plain
 * removes the first entry of a node that carries no fan-out instance.
 */
#include "execution/in_flight_list.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace agent_dag::execution {
namespace {

// Reduces drained outcomes to their node ids so the order can be compared.
std::vector<NodeId> nodes_of(const std::vector<CompletionOutcome>& outcomes) {
  std::vector<NodeId> out;
  for (const auto& outcome : outcomes) out.push_back(outcome.node);
  return out;
}

// An outcome with no instance whose result is the node id as JSON.
CompletionOutcome done(NodeId node) { return CompletionOutcome{node, std::nullopt, agent_proto::Json(node), 1}; }

// Trace: after 1,2,3 and the drain of 2, the remaining entries reverse to 3,1. Pushing 4 gives
// 3,1,4, and finishing 3 and 4 drains as 4,3 because collection starts from the end.
TEST(InFlightListTest, CollectsFromTheEndAndReversesWhatStillRuns) {
  InFlightList list;
  std::vector<std::shared_ptr<InFlightList::Entry>> entries;
  for (NodeId node = 1; node <= 3; ++node) entries.push_back(list.push(node, std::nullopt));
  EXPECT_TRUE(list.finish(*entries[1], done(2)));
  EXPECT_TRUE(list.has_finished());
  EXPECT_EQ(nodes_of(list.drain()), (std::vector<NodeId>{2}));
  EXPECT_FALSE(list.has_finished());
  // The list is now 3, 1; a new entry goes to its end: 3, 1, 4.
  auto fourth = list.push(4, std::nullopt);
  EXPECT_TRUE(list.finish(*entries[2], done(3)));
  EXPECT_TRUE(list.finish(*fourth, done(4)));
  EXPECT_EQ(nodes_of(list.drain()), (std::vector<NodeId>{4, 3}));
  EXPECT_EQ(list.size(), 1U);
  EXPECT_TRUE(list.finish(*entries[0], done(1)));
  EXPECT_EQ(nodes_of(list.drain()), (std::vector<NodeId>{1}));
  EXPECT_EQ(list.size(), 0U);
}

// Entries are instance 7, plain 7 and plain 8. take_plain(7) skips the instance entry, and a
// second call finds no plain 7. That leaves two entries, drained from the end as 8 then 7.
TEST(InFlightListTest, TakesTheFirstPlainEntryOfANode) {
  InFlightList list;
  auto instance = list.push(7, FanOutInstance{"n#0", 0});
  auto plain = list.push(7, std::nullopt);
  auto other = list.push(8, std::nullopt);
  EXPECT_EQ(list.take_plain(9), nullptr);
  auto taken = list.take_plain(7);
  ASSERT_EQ(taken, plain);
  EXPECT_FALSE(taken->listed);
  // A task finishing after its entry left the list is not collected.
  EXPECT_FALSE(list.finish(*taken, done(7)));
  EXPECT_EQ(list.take_plain(7), nullptr);
  EXPECT_EQ(list.size(), 2U);
  EXPECT_TRUE(list.finish(*instance, done(7)));
  EXPECT_TRUE(list.finish(*other, done(8)));
  EXPECT_EQ(nodes_of(list.drain()), (std::vector<NodeId>{8, 7}));
}

}  // namespace
}  // namespace agent_dag::execution
