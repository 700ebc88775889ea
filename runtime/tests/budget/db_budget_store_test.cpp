// What only the database form of the budget store does: totals filed under one organisation and
// shared with a restarted process, negative stored counters read as zero, and a failing database
// that refuses charges (logged) and reads as zeros.

#include "agent_runtime/budget_store/db_budget_store.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "budget/budget_forms.hpp"
#include "contract/forwarding_storage.hpp"

namespace agent_runtime::budget_store {
namespace {

using agent_proto::UsageStats;
using budget::BudgetDecision;
using budget::BudgetTracker;
using test_support::charge;
using test_support::cumulative;
using test_support::dag_snapshot;
using test_support::dag_total;
using test_support::error_lines;
using test_support::run_task;
using test_support::usage_costing;
using test_support::worker_snapshot;
using test_support::worker_total;

// A storage whose budget operations fail while `failing` is set; everything else reaches the real
// database.
class FailingBudgetStorage final : public agent_storage::contract::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;

  // Each overridden budget operation checks this on every call, so the test can flip it between
  // calls. While it is true they return the refused error without touching the wrapped storage,
  // and every other storage call keeps forwarding.
  bool failing = false;

  // Each override has the same shape: refuse while failing, otherwise forward with the strings
  // moved through; the charge passes its usage on unchanged.
  agent_storage::StorageResult<agent_storage::budgets::BudgetChargeTotals> charge_budget(
      std::string org_id, agent_storage::budgets::BudgetScopeRow scope,
      agent_storage::budgets::BudgetUsage usage) override {
    if (failing) return refused<agent_storage::budgets::BudgetChargeTotals>();
    return ForwardingStorage::charge_budget(std::move(org_id), std::move(scope), usage);
  }
  agent_storage::StorageResult<agent_storage::budgets::BudgetUsage> load_cumulative_budget(std::string org_id) override {
    if (failing) return refused<agent_storage::budgets::BudgetUsage>();
    return ForwardingStorage::load_cumulative_budget(std::move(org_id));
  }
  agent_storage::StorageResult<agent_storage::budgets::BudgetUsage> load_worker_budget(std::string org_id,
                                                                                      std::string worker) override {
    if (failing) return refused<agent_storage::budgets::BudgetUsage>();
    return ForwardingStorage::load_worker_budget(std::move(org_id), std::move(worker));
  }
  agent_storage::StorageResult<agent_storage::budgets::BudgetUsage> load_dag_budget(std::string org_id,
                                                                                   std::string dag_id) override {
    if (failing) return refused<agent_storage::budgets::BudgetUsage>();
    return ForwardingStorage::load_dag_budget(std::move(org_id), std::move(dag_id));
  }
  agent_storage::StorageResult<std::vector<agent_storage::budgets::DagBudgetRow>> list_worker_budgets(
      std::string org_id) override {
    if (failing) return refused<std::vector<agent_storage::budgets::DagBudgetRow>>();
    return ForwardingStorage::list_worker_budgets(std::move(org_id));
  }
  agent_storage::StorageResult<std::vector<agent_storage::budgets::DagBudgetRow>> list_dag_budgets(
      std::string org_id) override {
    if (failing) return refused<std::vector<agent_storage::budgets::DagBudgetRow>>();
    return ForwardingStorage::list_dag_budgets(std::move(org_id));
  }
  agent_storage::StorageResult<void> reset_budgets(std::string org_id) override {
    if (failing) return refused<void>();
    return ForwardingStorage::reset_budgets(std::move(org_id));
  }

 private:
  // Written as a coroutine with co_return, so the refusal comes back through the same result type
  // the forwarded calls yield. Its QueryFailed code and text are what the log lines in the
  // failing-database test print.
  template <typename T>
  static agent_storage::StorageResult<T> refused() {
    co_return std::unexpected(agent_storage::StorageError(agent_storage::StorageErrorCode::QueryFailed,
                                                          "injected failure"));
  }
};

// Runs once per database form listed at the end of this file; storage_, database_, logs_ and
// fresh_tracker come from the BudgetFormTest base.
class DbBudgetStoreTest : public test_support::BudgetFormTest {
 protected:
  // Runs the storage's lookup to completion. A failed task and an absent organisation both record
  // a non-fatal failure and yield an empty name so the test keeps going; otherwise both layers of
  // the result are unwrapped.
  std::string default_org() {
    auto org = run_task(storage_->default_org_id());
    if (!org || !org->has_value()) {
      ADD_FAILURE() << "no default organisation";
      return "";
    }
    return **org;
  }
};

TEST_P(DbBudgetStoreTest, ARestartedProcessSharesTheTotalsAndWarnsOnceMore) {
  const std::string org = default_org();
  // As the results here and in the failing test show, the fourth argument is the level that
  // answers SoftLimit and the fifth the one that answers HardLimit, so charging 1.0 against 1.0
  // warns.
  const BudgetTracker first = BudgetTracker::with_db(0, storage_, org, 1.0, 200);
  EXPECT_EQ(charge(first, test_support::worker_scope("writer"), usage_costing(1.0)), BudgetDecision::SoftLimit);
  // The second charge takes the total to 1.5, past the soft level, yet answers Ok because the
  // tracker gives the warning only once.
  EXPECT_EQ(charge(first, test_support::worker_scope("writer"), usage_costing(0.5)), BudgetDecision::Ok);

  // The restarted process gets a new storage on the same database and reads both earlier charges
  // back: two per counter and 1.5 in cost.
  const BudgetTracker restarted = BudgetTracker::with_db(0, database_->open_storage(), org, 1.0, 200);
  EXPECT_EQ(cumulative(restarted), (UsageStats{2, 2, 2, 2, 1.5}));
  EXPECT_EQ(worker_total(restarted, "writer"), (UsageStats{2, 2, 2, 2, 1.5}));
  // Even a zero-cost charge with an empty scope warns here, because the shared total of 1.5 is
  // already over 1.0 and this tracker has not warned yet; the next charge is Ok.
  EXPECT_EQ(charge(restarted, BudgetScope{}, usage_costing(0)), BudgetDecision::SoftLimit);
  EXPECT_EQ(charge(restarted, BudgetScope{}, usage_costing(0)), BudgetDecision::Ok);

  // Another organisation of the same database has totals of its own.
  const BudgetTracker other = fresh_tracker(1.0, 200);
  EXPECT_EQ(cumulative(other), UsageStats{});
  // A charge of 0.25 stays under the new organisation's 1.0 soft level.
  EXPECT_EQ(charge(other, test_support::worker_scope("writer"), usage_costing(0.25)), BudgetDecision::Ok);
  // The first organisation's writer still costs 1.5, so the other organisation's charge under the
  // same worker name did not reach it.
  EXPECT_EQ(worker_total(first, "writer").cost_usd, 1.5);
}

TEST_P(DbBudgetStoreTest, NegativeStoredCountersReadAsZero) {
  const std::string org = default_org();
  const BudgetTracker tracker = BudgetTracker::with_db(0, storage_, org, 100, 200);
  // Levels of 100 and 200 keep this charge Ok, so afterwards only the rewritten rows matter.
  ASSERT_EQ(charge(tracker, BudgetScope{"run-1", "writer"}, UsageStats{5, 6, 7, 8, 0.5}), BudgetDecision::Ok);
  // Rewrites every row of the three tables directly, behind the store, so the cumulative, worker
  // and dag totals all hold the same negative values, one of them near the 64-bit minimum.
  for (const char* table : {"budgets", "worker_budgets", "dag_budgets"}) {
    database_->execute_directly(std::string("UPDATE ") + table +
                                " SET tokens_in = -5, cache_write_tokens = -9223372036854775807, cost_usd = -0.5");
  }
  // Worked through: tokens_in of -5 reads 0 and the counter near the 64-bit minimum reads 0. The
  // untouched counters keep 6 and 7, and cost is not clamped, so -0.5 comes back as stored.
  const UsageStats read{0, 6, 7, 0, -0.5};
  EXPECT_EQ(cumulative(tracker), read);
  EXPECT_EQ(worker_total(tracker, "writer"), read);
  EXPECT_EQ(dag_total(tracker, "run-1"), read);
  EXPECT_EQ(worker_snapshot(tracker), (UsageByName{{"writer", read}}));
  EXPECT_EQ(dag_snapshot(tracker), (UsageByName{{"run-1", read}}));
  // A charge's own totals come out the same way: -5 + 1 is still below zero.
  auto snapshot = run_task(tracker.store()->charge(BudgetScope{"run-1", "writer"}, UsageStats{1, 0, 0, 0, 0.25}));
  ASSERT_TRUE(snapshot && snapshot->has_value());
  // Cost moves from -0.5 by +0.25 to -0.25 and stays negative in the result, while the first
  // counter, -4 in storage, is shown as 0.
  const UsageStats after{0, 6, 7, 0, -0.25};
  // All three totals in the snapshot are equal because every table was rewritten with the same
  // values and the charge names both the dag and the worker.
  EXPECT_EQ(**snapshot, (BudgetSnapshot{after, after, after}));
}

TEST_P(DbBudgetStoreTest, AFailingDatabaseRefusesChargesAndReadsAsZeros) {
  const std::string org = default_org();
  // Wraps the real storage, so the same database serves the tracker until failing is switched on.
  auto failing = std::make_shared<FailingBudgetStorage>(storage_);
  const BudgetTracker tracker = BudgetTracker::with_db(0, failing, org, 0.25, 1.0);
  // With levels of 0.25 and 1.0, a 1.0 charge reaches the hard level.
  ASSERT_EQ(charge(tracker, BudgetScope{"run-1", "writer"}, usage_costing(1.0)), BudgetDecision::HardLimit);
  // Kept so that, once the failure is lifted, the test can show that neither the refused charge
  // nor the reset below changed the stored totals.
  const UsageStats stored = cumulative(tracker);

  failing->failing = true;
  // The store's refusal turns into ChargeFailed, so the call is rejected.
  EXPECT_EQ(charge(tracker, BudgetScope{"run-1", "writer"}, usage_costing(0.5)), BudgetDecision::ChargeFailed);
  // Every read falls back to zeros or an empty map instead of passing the error on.
  EXPECT_EQ(cumulative(tracker), UsageStats{});
  EXPECT_EQ(worker_total(tracker, "writer"), UsageStats{});
  EXPECT_EQ(dag_total(tracker, "run-1"), UsageStats{});
  EXPECT_EQ(worker_snapshot(tracker), UsageByName{});
  EXPECT_EQ(dag_snapshot(tracker), UsageByName{});
  // With the totals unreadable the check before a call lets the call through; its charge is then
  // refused.
  EXPECT_EQ(run_task(tracker.check_before_call()), BudgetDecision::Ok);
  // Reset is expected to come back true even though its storage call is refused; the refusal shows
  // only as the second log line below.
  EXPECT_TRUE(test_support::run_void_task(tracker.store()->reset()));
  // There are exactly two error lines, both naming the organisation; the zero-valued reads above
  // add none.
  EXPECT_EQ(error_lines(logs_.lines()),
            (std::vector<std::string>{
                "budget charge failed, rejecting call error=QueryFailed: injected failure org_id=" + org,
                "budget reset failed error=QueryFailed: injected failure org_id=" + org}));

  failing->failing = false;
  // Back on the real database, the totals match the ones taken before the failure.
  EXPECT_EQ(cumulative(tracker), stored);
  EXPECT_EQ(worker_total(tracker, "writer"), stored);
}

// Every test in the suite runs against both the SQLite and the PostgreSQL form, each named by
// form_name.
INSTANTIATE_TEST_SUITE_P(Databases, DbBudgetStoreTest,
                         testing::Values(test_support::sqlite_form(), test_support::postgres_form()),
                         test_support::form_name);

}  // namespace
}  // namespace agent_runtime::budget_store
