// Budget ledgers in PostgreSQL: one time for every row of a charge, charges and resets that fail
// part-way (a refused row, a counter past the largest BIGINT) changing nothing, and unreadable
// times failing the listing only.

#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "postgres/pg_schema_fixture.hpp"

namespace agent_storage::postgres {
namespace {

using budgets::BudgetUsage;
using Details = std::map<std::string, std::string>;

// The tests use migrated_store() for the store, plus execute, count and refuse for raw SQL and
// trigger-based refusals on the same database.
class PgBudgetsTest : public PgSchemaTest {};

TEST_F(PgBudgetsTest, EveryRowOfAChargeGetsTheSameTime) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  // One charge writes the org ledger in budgets, worker "w" in worker_budgets and DAG "d" in
  // dag_budgets. The usage fields are tokens_in, tokens_out, cache_read_tokens, cache_write_tokens
  // and cost_usd, as the count below checks.
  ASSERT_TRUE(await(store->charge_budget(*org, {"w", "d"}, {1, 2, 3, 4, 0.5})).has_value());
  // The three tables are joined with UNION ALL and their distinct updated_at values counted; a
  // count of 1 means one timestamp was used for all rows.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT updated_at) AS n FROM (SELECT updated_at FROM budgets UNION ALL "
                  "SELECT updated_at FROM worker_budgets UNION ALL SELECT updated_at FROM dag_budgets) AS times"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM budgets WHERE tokens_in = 1 AND tokens_out = 2 AND "
                  "cache_read_tokens = 3 AND cache_write_tokens = 4 AND cost_usd = 0.5"),
            1);
}

TEST_F(PgBudgetsTest, AChargeThatFailsPartWayChangesNoLedger) {
  struct Case {
    std::string name;
    std::string refused;  // the trigger clause of a refusal, when not empty
    BudgetUsage failing;
    std::string source;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // In one case a trigger refuses the dag_budgets update. In the other, kMax tokens_in added to
  // the first charge's 5 exceeds the largest BIGINT.
  const std::vector<Case> cases = {
      {"RefusedDagRow", "BEFORE UPDATE ON dag_budgets", {1, 1, 1, 1, 1.0}, "postgres: refused"},
      {"CounterOverflow", "", {kMax, 0, 0, 0, 0.0}, "postgres: bigint out of range"},
  };
  auto store = migrated_store();
  ASSERT_TRUE(store);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh organisation, named after the case, so its ledgers start empty.
    auto org = await(store->create_org(c.name));
    ASSERT_TRUE(org.has_value());
    const BudgetUsage first{5, 5, 5, 5, 2.5};
    // This first charge puts 5 in each counter and 2.5 in cost in all three ledgers; every load
    // after the failure must still show exactly these values.
    ASSERT_TRUE(await(store->charge_budget(org->id, {"w", "d"}, first)).has_value());
    if (!c.refused.empty()) {
      refuse(c.refused);
    }
    auto failed = await(store->charge_budget(org->id, {"w", "d"}, c.failing));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, StorageErrorCode::QueryFailed);
    EXPECT_EQ(failed.error().message, "postgres query failed");
    EXPECT_TRUE(failed.error().retryable);
    ASSERT_TRUE(failed.error().source.has_value());
    EXPECT_EQ(failed.error().source->text(), c.source);
    // All three ledgers are unchanged, so the failed charge was undone as a whole and not only in
    // the row that failed.
    EXPECT_EQ(await(store->load_cumulative_budget(org->id)).value(), first);
    EXPECT_EQ(await(store->load_worker_budget(org->id, "w")).value(), first);
    EXPECT_EQ(await(store->load_dag_budget(org->id, "d")).value(), first);
    // A zero charge with no DAG must succeed after the rollback.
    EXPECT_TRUE(await(store->charge_budget(org->id, {"w", std::nullopt}, {0, 0, 0, 0, 0.0})).has_value())
        << "the connection is usable after the rollback";
  }
}

TEST_F(PgBudgetsTest, AResetThatFailsPartWayRemovesNothing) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  const BudgetUsage one{1, 0, 0, 0, 0.0};
  ASSERT_TRUE(await(store->charge_budget(*org, {"w", "d"}, one)).has_value());
  // The delete on dag_budgets is refused; the org and worker ledgers must still hold one
  // afterwards.
  refuse("BEFORE DELETE ON dag_budgets");
  auto reset = await(store->reset_budgets(*org));
  ASSERT_FALSE(reset.has_value());
  EXPECT_EQ(reset.error().code, StorageErrorCode::QueryFailed);
  EXPECT_EQ(await(store->load_cumulative_budget(*org)).value(), one);
  EXPECT_EQ(await(store->load_worker_budget(*org, "w")).value(), one);
  EXPECT_EQ(await(store->load_dag_budget(*org, "d")).value(), one);
}

TEST_F(PgBudgetsTest, AnUnreadableTimeFailsTheListing) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  // Only the ids and 'noon' are given, so the counters take their column defaults.
  execute("INSERT INTO dag_budgets (org_id, dag_id, updated_at) VALUES ($1, 'd', 'noon')", {*org});
  auto listed = await(store->list_dag_budgets(*org));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().code, StorageErrorCode::InvariantViolation);
  EXPECT_EQ(listed.error().message, "timestamp column is not RFC3339");
  // The details name the row by dag_id and org_id and add the unreadable text as value.
  EXPECT_EQ(listed.error().details, (Details{{"dag_id", "d"}, {"org_id", *org}, {"value", "noon"}}));
  auto loaded = await(store->load_dag_budget(*org, "d"));
  ASSERT_TRUE(loaded.has_value()) << "a load reads only the counters";
  // The load does not parse updated_at, so it succeeds, and the default counters equal an empty
  // BudgetUsage.
  EXPECT_EQ(*loaded, BudgetUsage{});
}

}  // namespace
}  // namespace agent_storage::postgres
