// The live-run table: registration with insert-if-absent, guards that remove only their own
// entry, and the run-id rule.

#include "agent_runtime/workflow/live_dag_table.hpp"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::workflow {
namespace {

using agent_proto::FrameworkErrorCode;

TEST(LiveDagTableTest, ARegisteredIdIsLiveUntilItsGuardGoes) {
  auto table = std::make_shared<LiveDagTable>();
  {
    // The entry stays in the table exactly as long as the returned guard is alive.
    auto guard = register_live_dag(table, "run-1", "org-a");
    ASSERT_TRUE(guard.has_value());
    const auto entry = table->find("run-1");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->org_id, "org-a");
    // The table entry and the guard hold the same cancellation handle, compared by pointer.
    EXPECT_EQ(entry->cancel, guard->cancel());

    // A second registration of an id that is in flight is refused even for another org, and the
    // first entry keeps its org.
    const auto again = register_live_dag(table, "run-1", "org-b");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, FrameworkErrorCode::RegistryConflict);
    EXPECT_EQ(again.error().message, "dag_id 'run-1' is already in flight");
    EXPECT_EQ(again.error().details, agent_proto::Json({{"dag_id", "run-1"}}));
    EXPECT_EQ(table->find("run-1")->org_id, "org-a");
  }
  // The guard was destroyed at the end of the block above, which removed the entry and frees the
  // id for a new registration.
  EXPECT_FALSE(table->contains("run-1"));
  EXPECT_TRUE(register_live_dag(table, "run-1", "org-b").has_value());
}

TEST(LiveDagTableTest, AMovedGuardRemovesTheEntryOnce) {
  auto table = std::make_shared<LiveDagTable>();
  auto first = register_live_dag(table, "run-1", "org");
  ASSERT_TRUE(first.has_value());
  std::optional<LiveDagGuard> moved(std::move(*first));
  // Assigning an error destroys the moved-from guard held in `first`; the entry surviving this
  // shows that a moved-from guard removes nothing.
  first = std::unexpected(agent_proto::FrameworkError{});
  EXPECT_TRUE(table->contains("run-1"));
  // Destroying the one live guard removes the entry.
  moved.reset();
  EXPECT_FALSE(table->contains("run-1"));
}

TEST(LiveDagTableTest, OfManyRacingRegistrationsExactlyOneWins) {
  auto table = std::make_shared<LiveDagTable>();
  std::vector<std::optional<LiveDagGuard>> guards(32);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < guards.size(); ++i) {
    // Each thread writes only its own slot i, so the vector needs no lock; winning guards stay
    // alive until after the count, so their entry cannot be removed early.
    threads.emplace_back([&table, &guards, i] {
      auto guard = register_live_dag(table, "same", "org");
      if (guard) guards[i].emplace(std::move(*guard));
    });
  }
  for (auto& thread : threads) thread.join();
  // Of 32 registrations of "same", exactly one gets a guard and the table holds a single entry.
  EXPECT_EQ(std::count_if(guards.begin(), guards.end(), [](const auto& g) { return g.has_value(); }), 1);
  EXPECT_EQ(table->size(), 1U);
}

TEST(LiveDagTableTest, TheRunIdRule) {
  LiveDagTable empty;
  // Both an absent and an empty requested id make the table generate a fresh id, different on each
  // call.
  for (const std::optional<std::string_view> requested : {std::optional<std::string_view>{}, std::optional<std::string_view>{""}}) {
    const auto first = resolve_run_dag_id(empty, requested);
    const auto second = resolve_run_dag_id(empty, requested);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*first, *second);
    // A generated id is 36 characters: "dag-" followed by 32 lowercase hexadecimal digits.
    ASSERT_EQ(first->size(), 36U);
    EXPECT_EQ(first->substr(0, 4), "dag-");
    EXPECT_EQ(first->find_first_not_of("0123456789abcdef", 4), std::string::npos) << *first;
  }
  auto table = std::make_shared<LiveDagTable>();
  // Resolving a free id returns it unchanged and reserves nothing, which is why the registration
  // right after it succeeds.
  EXPECT_EQ(resolve_run_dag_id(*table, "mine"), "mine");
  const auto guard = register_live_dag(table, "mine", "org");
  ASSERT_TRUE(guard.has_value());
  // Once the id is registered, resolving it again is a conflict with the same message a duplicate
  // registration gets.
  const auto refused = resolve_run_dag_id(*table, "mine");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, FrameworkErrorCode::RegistryConflict);
  EXPECT_EQ(refused.error().message, "dag_id 'mine' is already in flight");
}

TEST(LiveDagTableTest, TheHandleRemembersACancellation) {
  auto table = std::make_shared<LiveDagTable>();
  auto guard = register_live_dag(table, "run", "org");
  ASSERT_TRUE(guard.has_value());
  // Notifying through the table's copy reaches the guard's handle, and has_notified() still
  // reports it after the notify has happened.
  table->find("run")->cancel->notify_waiters();
  EXPECT_TRUE(guard->cancel()->has_notified());
  // dag_not_in_flight only builds the error; it does not consult any table.
  const auto missing = dag_not_in_flight("gone");
  EXPECT_EQ(missing.code, FrameworkErrorCode::RegistryNotFound);
  EXPECT_EQ(missing.message, "DAG 'gone' is not in flight");
  EXPECT_EQ(missing.details, agent_proto::Json({{"dag_id", "gone"}}));
}

// At shutdown every live run is signalled and no run starts any more, also when registrations
// race the close: each one is either refused or signalled.
TEST(LiveDagTableTest, CancellingAllClosesTheTableToNewRuns) {
  auto table = std::make_shared<LiveDagTable>();
  auto live = register_live_dag(table, "live", "org");
  ASSERT_TRUE(live.has_value());
  // cancel_all returns how many live entries it signalled: here the one run.
  EXPECT_EQ(table->cancel_all(), 1U);
  EXPECT_TRUE(live->cancel()->has_notified());
  // After cancel_all the table refuses every registration with a retryable InternalError and adds
  // no entry.
  const auto late = register_live_dag(table, "late", "org");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().code, FrameworkErrorCode::InternalError);
  EXPECT_EQ(late.error().message, "The runtime is shutting down; workflow run 'late' was not started");
  EXPECT_TRUE(late.error().retryable);
  EXPECT_EQ(late.error().details, agent_proto::Json({{"dag_id", "late"}}));
  EXPECT_FALSE(table->contains("late"));

  // Fifty rounds give the registrations and the close many different interleavings.
  for (int round = 0; round < 50; ++round) {
    auto racing = std::make_shared<LiveDagTable>();
    std::vector<std::optional<LiveDagGuard>> admitted(8);
    std::vector<std::jthread> registrations;
    for (std::size_t i = 0; i < admitted.size(); ++i) {
      registrations.emplace_back([&racing, &admitted, i] {
        auto guard = register_live_dag(racing, "run-" + std::to_string(i), "org");
        if (guard) admitted[i].emplace(std::move(*guard));
      });
    }
    // cancel_all runs while registrations may still be in progress.
    racing->cancel_all();
    registrations.clear();
    // Any registration that got a guard must have been signalled; one that got in after the close
    // would have been refused instead.
    for (const auto& guard : admitted) {
      if (guard) {
        EXPECT_TRUE(guard->cancel()->has_notified());
      }
    }
  }
}

}  // namespace
}  // namespace agent_runtime::workflow
