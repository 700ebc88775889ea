// Budget ledgers in SQLite: one time for every row of a charge, and charges and resets that
// fail part-way leaving every ledger as it was.

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sqlite/store_file_fixture.hpp"

namespace agent_storage::sqlite {
namespace {

using budgets::BudgetUsage;
using Details = std::map<std::string, std::string>;

// Uses the store-file fixture unchanged.
class SqliteBudgetsTest : public StoreFileTest {};

TEST_F(SqliteBudgetsTest, EveryRowOfAChargeGetsTheSameTime) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  // One charge updates the cumulative ledger, worker w and DAG d. The UNION ALL across the three
  // tables counts distinct update times, so 1 means that every row got one shared time.
  ASSERT_TRUE(await(store->charge_budget(*org, {"w", "d"}, {1, 2, 3, 4, 0.5})).has_value());
  auto connection = raw();
  EXPECT_EQ(count(connection,
                  "SELECT COUNT(DISTINCT updated_at) AS n FROM (SELECT updated_at FROM budgets UNION ALL "
                  "SELECT updated_at FROM worker_budgets UNION ALL SELECT updated_at FROM dag_budgets)"),
            1);
  // The 0.5 dollar cost has to be stored with SQLite's real type, not as text or an integer.
  EXPECT_EQ(count(connection, "SELECT COUNT(*) AS n FROM worker_budgets WHERE typeof(cost_usd) = 'real'"), 1);
}

TEST_F(SqliteBudgetsTest, AChargeThatFailsPartWayChangesNoLedger) {
  struct Case {
    std::string name;
    std::string fault;  // run before the failing charge, when not empty
    BudgetUsage failing;
  };
  // Charging INT64_MAX onto the 5 left by the first charge overflows the 64-bit counter, so the
  // second case fails without any trigger.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<Case> cases = {
      {"RefusedDagRow",
       "CREATE TRIGGER refuse_dag BEFORE UPDATE ON dag_budgets BEGIN SELECT RAISE(ABORT, 'refused'); END",
       {1, 1, 1, 1, 1.0}},
      {"CounterOverflow", "", {kMax, 0, 0, 0, 0.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own database file, so the first case's trigger is never present in the
    // second.
    const std::string file = c.name + ".db";
    auto store = migrated_store(file);
    ASSERT_TRUE(store);
    auto org = await(store->default_org_id());
    ASSERT_TRUE(org.has_value());
    const BudgetUsage first{5, 5, 5, 5, 2.5};
    ASSERT_TRUE(await(store->charge_budget(*org, {"w", "d"}, first)).has_value());
    // The trigger fires only on UPDATE, so it has to be created after the first charge has
    // inserted the DAG row.
    if (!c.fault.empty()) {
      auto connection = raw(file);
      ASSERT_TRUE(connection.execute(c.fault, {}).has_value());
    }
    auto failed = await(store->charge_budget(*org, {"w", "d"}, c.failing));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, StorageErrorCode::QueryFailed);
    EXPECT_EQ(failed.error().message, "sqlite query failed");
    // All three ledgers still equal the first charge, so the updates made before the failure were
    // rolled back with it.
    EXPECT_EQ(await(store->load_cumulative_budget(*org)).value(), first);
    EXPECT_EQ(await(store->load_worker_budget(*org, "w")).value(), first);
    EXPECT_EQ(await(store->load_dag_budget(*org, "d")).value(), first);
    // This charge names no DAG, so it can succeed while the refusing trigger on dag_budgets is
    // still in place.
    EXPECT_TRUE(await(store->charge_budget(*org, {"w", std::nullopt}, {0, 0, 0, 0, 0.0})).has_value())
        << "the connection is usable after the rollback";
  }
}

TEST_F(SqliteBudgetsTest, AResetThatFailsPartWayRemovesNothing) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  const BudgetUsage one{1, 0, 0, 0, 0.0};
  ASSERT_TRUE(await(store->charge_budget(*org, {"w", "d"}, one)).has_value());
  // Reset fails when it reaches dag_budgets. The loads below show the cumulative and worker rows
  // survived as well, so the whole reset was undone.
  execute("CREATE TRIGGER refuse_reset BEFORE DELETE ON dag_budgets BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto reset = await(store->reset_budgets(*org));
  ASSERT_FALSE(reset.has_value());
  EXPECT_EQ(reset.error().code, StorageErrorCode::QueryFailed);
  EXPECT_EQ(await(store->load_cumulative_budget(*org)).value(), one);
  EXPECT_EQ(await(store->load_worker_budget(*org, "w")).value(), one);
  EXPECT_EQ(await(store->load_dag_budget(*org, "d")).value(), one);
}

TEST_F(SqliteBudgetsTest, AnUnreadableTimeFailsTheListing) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  // The planted row sets only its key and an unreadable updated_at; every counter takes its column
  // default.
  execute("INSERT INTO dag_budgets (org_id, dag_id, updated_at) VALUES (?, 'd', 'noon')", {*org});
  auto listed = await(store->list_dag_budgets(*org));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().code, StorageErrorCode::InvariantViolation);
  EXPECT_EQ(listed.error().message, "timestamp column is not RFC3339");
  EXPECT_EQ(listed.error().details, (Details{{"dag_id", "d"}, {"org_id", *org}, {"value", "noon"}}));
  auto loaded = await(store->load_dag_budget(*org, "d"));
  ASSERT_TRUE(loaded.has_value()) << "a load reads only the counters";
  // The counters' column defaults read as a default-constructed BudgetUsage.
  EXPECT_EQ(*loaded, BudgetUsage{});
}

}  // namespace
}  // namespace agent_storage::sqlite
