/*
 * Tests the in-memory registry view. Lookups return copies that a caller can change without
 * touching what the view stores. Workers and teams are kept apart, so a name finds only its own
 * kind. Adding under a name that is already held replaces the old entry, and removing a name that
 * was never added does nothing.
 */
#include "agent_dag/closure/in_memory_registry_view.hpp"

#include <gtest/gtest.h>

#include "support/graph_builder.hpp"

namespace agent_dag::closure {
namespace {

TEST(InMemoryRegistryViewTest, LookupsReturnIndependentCopies) {
  InMemoryRegistryView view;
  view.add_worker(test_support::worker_decl("w", {{"x", "a.x"}}));
  view.add_team(test_support::team_decl("t", {agent_proto::NodeRef(std::string("w"))}));
  auto worker = view.get_worker("w");
  ASSERT_TRUE(worker.has_value());
  // Clearing the bindings on the returned copy must leave the stored worker with its single
  // binding.
  worker->bindings.clear();
  EXPECT_EQ(view.get_worker("w")->bindings.size(), 1u);
  ASSERT_TRUE(view.get_team("t").has_value());
  EXPECT_EQ(view.get_team("t")->nodes.size(), 1u);
  // The team name "t" finds no worker, and the worker name "w" finds no team.
  EXPECT_FALSE(view.get_worker("t").has_value());
  EXPECT_FALSE(view.get_team("w").has_value());
}

TEST(InMemoryRegistryViewTest, AddReplacesAndRemoveForgets) {
  InMemoryRegistryView view;
  view.add_worker(test_support::worker_decl("w"));
  auto replacement = test_support::worker_decl("w");
  replacement.concurrency = 7;
  view.add_worker(replacement);
  EXPECT_EQ(view.get_worker("w")->concurrency, 7u);
  view.remove_worker("w");
  view.remove_worker("never");
  EXPECT_FALSE(view.get_worker("w").has_value());
  view.add_team(test_support::team_decl("t", {}));
  view.remove_team("t");
  EXPECT_FALSE(view.get_team("t").has_value());
}

}  // namespace
}  // namespace agent_dag::closure
