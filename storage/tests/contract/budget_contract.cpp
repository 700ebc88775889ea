// Contract: budget ledgers. A charge adds to the cumulative, worker and workflow rows it names
// and returns the totals after it; concurrent charges all count; missing rows read as zeros;
// a reset clears only its organisation's three ledgers. Every row of a charge gets one time;
// a charge or a reset that fails part-way (a refused row, a counter past the largest 64-bit
// integer) changes no ledger; an unreadable time fails the listing only.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "contract/suites.hpp"

namespace agent_storage::contract {
namespace {

using budgets::BudgetScopeRow;
using budgets::BudgetUsage;
using budgets::DagBudgetRow;

// Copies each row's scope_name in listing order, so a whole listing can be compared with an
// expected order of names in one check; an empty listing gives an empty vector.
std::vector<std::string> scope_names(const std::vector<DagBudgetRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    out.push_back(row.scope_name);
  }
  return out;
}

}  // namespace

// Charges worker "w" twice with no workflow scope. The first charge must insert the worker and
// cumulative rows holding exactly the amounts. The second must add to those same rows rather than
// insert new ones.
TEST_P(BudgetContractTest, TheFirstChargeCreatesRowsHoldingItsAmounts) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  const BudgetUsage amounts{10, 5, 0, 0, 0.25};
  // Taken before the charge so the new row's updated_at can be bounded from below; nothing bounds
  // it from above.
  const auto before = agent_proto::time::now();
  auto first = await(store().charge_budget(*org, BudgetScopeRow{"w", std::nullopt}, amounts));
  ASSERT_TRUE(first.has_value()) << first.error().diagnostic();
  EXPECT_EQ(first->cumulative, amounts);
  EXPECT_EQ(first->worker, amounts);
  // The workflow part of the scope is nullopt, so no workflow total is returned and no dag_budgets
  // row is written.
  EXPECT_FALSE(first->dag.has_value());
  auto workers = await(store().list_worker_budgets(*org));
  auto dags = await(store().list_dag_budgets(*org));
  ASSERT_TRUE(workers.has_value() && dags.has_value());
  ASSERT_EQ(workers->size(), 1U);
  EXPECT_EQ((*workers)[0].org_id, *org);
  EXPECT_EQ((*workers)[0].scope_name, "w");
  EXPECT_EQ((*workers)[0].usage, amounts);
  EXPECT_GE((*workers)[0].updated_at, before);
  EXPECT_TRUE(dags->empty());

  auto second = await(store().charge_budget(*org, BudgetScopeRow{"w", std::nullopt}, amounts));
  ASSERT_TRUE(second.has_value());
  // Field by field, amounts plus amounts: 10+10=20, 5+5=10, the zeros stay 0, and 0.25+0.25=0.5,
  // which is exact in binary, so EXPECT_EQ on the double holds.
  const BudgetUsage doubled{20, 10, 0, 0, 0.5};
  EXPECT_EQ(second->cumulative, doubled);
  EXPECT_EQ(second->worker, doubled);
  auto after = await(store().list_worker_budgets(*org));
  // Still one row: a second charge to the same name updates the existing row instead of adding
  // another.
  ASSERT_TRUE(after.has_value() && after->size() == 1U);
  EXPECT_EQ((*after)[0].usage, doubled);
  // GE rather than GT, because both charges can fall in the same clock tick.
  EXPECT_GE((*after)[0].updated_at, (*workers)[0].updated_at);
}

TEST_P(BudgetContractTest, AChargeTouchesExactlyTheLedgersItNames) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  const BudgetUsage one{1, 1, 1, 1, 1.0};
  struct Case {
    std::string name;
    BudgetScopeRow scope;
    bool worker;
    bool dag;
  };
  // Only nullopt leaves a ledger out. The empty string in the last case still names a worker, so a
  // worker row is written for it.
  const std::vector<Case> cases = {
      {"Neither", {std::nullopt, std::nullopt}, false, false},
      {"WorkerOnly", {"writer", std::nullopt}, true, false},
      {"DagOnly", {std::nullopt, "run-1"}, false, true},
      {"Both", {"writer", "run-1"}, true, true},
      {"EmptyWorkerNameIsANamedWorker", {"", std::nullopt}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty ledgers, so the listing sizes below count only that case's rows.
    // The first pass also shows that a reset succeeds when there is nothing to clear.
    ASSERT_TRUE(await(store().reset_budgets(*org)).has_value());
    auto totals = await(store().charge_budget(*org, c.scope, one));
    ASSERT_TRUE(totals.has_value()) << totals.error().diagnostic();
    // The cumulative ledger is charged whatever the scope, even in "Neither", so it always equals
    // one after a reset.
    EXPECT_EQ(totals->cumulative, one);
    EXPECT_EQ(totals->worker.has_value(), c.worker);
    EXPECT_EQ(totals->dag.has_value(), c.dag);
    // value() throws when the listing fails, which fails the case instead of comparing a size.
    EXPECT_EQ(await(store().list_worker_budgets(*org)).value().size(), c.worker ? 1U : 0U);
    EXPECT_EQ(await(store().list_dag_budgets(*org)).value().size(), c.dag ? 1U : 0U);
  }
}

TEST_P(BudgetContractTest, LedgersNeverChargedReadAsZeros) {
  // This test creates neither id. Loads for them still succeed with a zero BudgetUsage, and
  // listings come back empty rather than as a not-found error.
  for (const std::string org : {"never-charged", "no-such-org"}) {
    SCOPED_TRACE(org);
    EXPECT_EQ(await(store().load_cumulative_budget(org)).value(), BudgetUsage{});
    EXPECT_EQ(await(store().load_worker_budget(org, "w")).value(), BudgetUsage{});
    EXPECT_EQ(await(store().load_dag_budget(org, "d")).value(), BudgetUsage{});
    EXPECT_TRUE(await(store().list_worker_budgets(org)).value().empty());
    EXPECT_TRUE(await(store().list_dag_budgets(org)).value().empty());
  }
}

TEST_P(BudgetContractTest, LoadsReadWhatChargesLeft) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  // This charge writes all three ledgers. The next one names only the workflow "d", so the worker
  // row keeps these amounts unchanged.
  ASSERT_TRUE(await(store().charge_budget(*org, {"w", "d"}, {7, 8, 9, 10, 1.5})).has_value());
  ASSERT_TRUE(await(store().charge_budget(*org, {std::nullopt, "d"}, {-2, 0, 0, 0, -0.5})).has_value());
  // Cumulative is 7-2=5 and 1.5-0.5=1.0, with the other fields 8, 9, 10 untouched because the
  // second charge added 0 to them.
  EXPECT_EQ(await(store().load_cumulative_budget(*org)).value(), (BudgetUsage{5, 8, 9, 10, 1.0}));
  EXPECT_EQ(await(store().load_worker_budget(*org, "w")).value(), (BudgetUsage{7, 8, 9, 10, 1.5}));
  EXPECT_EQ(await(store().load_dag_budget(*org, "d")).value(), (BudgetUsage{5, 8, 9, 10, 1.0}))
      << "a negative amount lowers the totals";
  // "W" differs from the charged "w" only in case and finds no row, so it reads as zeros.
  EXPECT_EQ(await(store().load_worker_budget(*org, "W")).value(), BudgetUsage{}) << "names are exact";
}

TEST_P(BudgetContractTest, ListingsHoldTheOrganisationsRowsInByteOrder) {
  auto org = await(store().default_org_id());
  auto other = await(store().create_org("other"));
  ASSERT_TRUE(org.has_value() && other.has_value());
  // The names are charged out of order and used for both worker and workflow, so the listed order
  // cannot come from insertion order.
  for (const char* name : {"a", "B", "b", "A"}) {
    ASSERT_TRUE(await(store().charge_budget(*org, {name, name}, {1, 0, 0, 0, 0.0})).has_value());
  }
  // "0" sorts before "A" in byte order, so if the listing did not filter by organisation, this row
  // would appear first.
  ASSERT_TRUE(await(store().charge_budget(other->id, {"0", "0"}, {1, 0, 0, 0, 0.0})).has_value());
  // Byte order puts upper case before lower case, so the order is A, B, a, b; a case-blind
  // collation would give A, a, B, b instead.
  const std::vector<std::string> expected = {"A", "B", "a", "b"};
  EXPECT_EQ(scope_names(await(store().list_worker_budgets(*org)).value()), expected);
  EXPECT_EQ(scope_names(await(store().list_dag_budgets(*org)).value()), expected);
}

TEST_P(BudgetContractTest, ResetClearsOnlyItsOrganisation) {
  auto org = await(store().default_org_id());
  auto other = await(store().create_org("other"));
  ASSERT_TRUE(org.has_value() && other.has_value());
  const BudgetUsage one{1, 0, 0, 0, 0.5};
  // Both organisations get the same names and amounts, so only the org id tells their rows apart
  // when the reset runs.
  for (const auto& id : {*org, other->id}) {
    ASSERT_TRUE(await(store().charge_budget(id, {"w", "d"}, one)).has_value());
  }
  ASSERT_TRUE(await(store().reset_budgets(*org)).has_value());
  EXPECT_EQ(await(store().load_cumulative_budget(*org)).value(), BudgetUsage{});
  EXPECT_EQ(await(store().load_worker_budget(*org, "w")).value(), BudgetUsage{});
  EXPECT_EQ(await(store().load_dag_budget(*org, "d")).value(), BudgetUsage{});
  EXPECT_EQ(await(store().load_cumulative_budget(other->id)).value(), one);
  EXPECT_EQ(await(store().load_worker_budget(other->id, "w")).value(), one);
  EXPECT_EQ(await(store().load_dag_budget(other->id, "d")).value(), one);
  EXPECT_TRUE(await(store().reset_budgets(*org)).has_value()) << "a reset with nothing to remove succeeds";
}

TEST_P(BudgetContractTest, AChargeForAnUnknownOrganisationChangesNothing) {
  // The charge is expected to fail on a constraint. The reads after it show that the cumulative
  // row was not left behind either.
  expect_constraint_failure(await(store().charge_budget("no-such-org", {"w", "d"}, {1, 1, 1, 1, 1.0})));
  EXPECT_EQ(await(store().load_cumulative_budget("no-such-org")).value(), BudgetUsage{});
  EXPECT_TRUE(await(store().list_worker_budgets("no-such-org")).value().empty());
}

TEST_P(BudgetContractTest, ConcurrentChargesAllCount) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  constexpr int kCharges = 32;
  // The 32 operations are built here, but all_at_once starts them together inside run_task.
  // shared_store hands each operation shared ownership of the store.
  std::vector<StorageResult<budgets::BudgetChargeTotals>> operations;
  for (int i = 0; i < kCharges; ++i) {
    operations.push_back(shared_store()->charge_budget(*org, {"w", "d"}, {1, 2, 3, 4, 0.5}));
  }
  auto results = run_task(all_at_once(std::move(operations)));
  ASSERT_TRUE(results.has_value());
  std::vector<std::int64_t> seen;
  // A single failed charge stops the test, because the totals check below needs all 32 results.
  for (const auto& result : *results) {
    ASSERT_TRUE(result.has_value()) << result.error().diagnostic();
    seen.push_back(result->cumulative.tokens_in);
  }
  // Results come back in submission order, not commit order, so they are sorted before being
  // compared with 1..32.
  std::sort(seen.begin(), seen.end());
  for (int i = 0; i < kCharges; ++i) {
    // If two charges had read the same starting total, two results would be equal and some value
    // in 1..32 would be missing.
    EXPECT_EQ(seen[static_cast<std::size_t>(i)], i + 1) << "each charge's totals include itself and every earlier one";
  }
  // 32, 64, 96, 128 and 0.5*32=16.0, which is exact, so the double compares equal.
  const BudgetUsage total{kCharges, 2 * kCharges, 3 * kCharges, 4 * kCharges, 0.5 * kCharges};
  EXPECT_EQ(await(store().load_cumulative_budget(*org)).value(), total);
  EXPECT_EQ(await(store().load_worker_budget(*org, "w")).value(), total);
  EXPECT_EQ(await(store().load_dag_budget(*org, "d")).value(), total);
}

TEST_P(BudgetContractTest, EveryRowOfAChargeGetsTheSameTime) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  ASSERT_TRUE(await(store().charge_budget(*org, {"w", "d"}, {1, 2, 3, 4, 0.5})).has_value());
  // Reads the tables directly. Each case starts with a fresh store, so these three rows come only
  // from the charge above.
  EXPECT_EQ(direct().count("SELECT COUNT(DISTINCT updated_at) AS n FROM (SELECT updated_at FROM budgets "
                           "UNION ALL SELECT updated_at FROM worker_budgets "
                           "UNION ALL SELECT updated_at FROM dag_budgets) AS times"),
            1);
  for (const std::string table : {"budgets", "worker_budgets", "dag_budgets"}) {
    SCOPED_TRACE(table);
    // Each table must hold exactly one row with the charged values. This also ties the order of
    // BudgetUsage's fields to the columns tokens_in, tokens_out, cache_read_tokens,
    // cache_write_tokens and cost_usd.
    EXPECT_EQ(direct().count("SELECT COUNT(*) AS n FROM " + table +
                             " WHERE tokens_in = 1 AND tokens_out = 2 AND cache_read_tokens = 3 AND "
                             "cache_write_tokens = 4 AND cost_usd = 0.5"),
              1);
  }
}

TEST_P(BudgetContractTest, AChargeThatFailsPartWayChangesNoLedger) {
  struct Case {
    std::string name;
    std::string refused;  // the trigger clause of a refusal, when not empty
    BudgetUsage failing;
    // c.source.at(driver) throws for a driver not listed here, so each driver under test needs an
    // entry in every case.
    std::map<std::string, std::string> source;  // by driver
  };
  // The first charge leaves tokens_in at 5, so adding kMax goes 5 past the largest int64.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<Case> cases = {
      {"RefusedDagRow",
       "BEFORE UPDATE ON dag_budgets",
       {1, 1, 1, 1, 1.0},
       {{"sqlite", "sqlite: refused"}, {"postgres", "postgres: refused"}}},
      // SQLite turns a sum past the largest integer into a real, which the charge's read-back
      // refuses; PostgreSQL refuses the sum itself.
      {"CounterOverflow",
       "",
       {kMax, 0, 0, 0, 0.0},
       {{"sqlite", "sqlite: mismatched types; column tokens_in holds REAL, INTEGER was asked for"},
        {"postgres", "postgres: bigint out of range"}}},
  };
  const std::string driver(direct().driver());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own organisation, so a row from the earlier case cannot make the checks
    // below pass or fail.
    auto org = await(store().create_org(c.name));
    ASSERT_TRUE(org.has_value());
    const BudgetUsage first{5, 5, 5, 5, 2.5};
    // This charge creates the rows first, so the failing charge updates existing rows. The refusal
    // is on BEFORE UPDATE, so it only fires on rows that already exist.
    ASSERT_TRUE(await(store().charge_budget(org->id, {"w", "d"}, first)).has_value());
    if (!c.refused.empty()) {
      direct().refuse(c.refused);
    }
    // The failing charge names all three ledgers, so an update to one of them must be undone if
    // another is refused.
    auto failed = await(store().charge_budget(org->id, {"w", "d"}, c.failing));
    expect_driver_failure(failed, driver, c.source.at(driver));
    // All three ledgers still hold first: 5 in each counter and 2.5 in cost.
    EXPECT_EQ(await(store().load_cumulative_budget(org->id)).value(), first);
    EXPECT_EQ(await(store().load_worker_budget(org->id, "w")).value(), first);
    EXPECT_EQ(await(store().load_dag_budget(org->id, "d")).value(), first);
    // The check charge adds zeros, so it confirms the store still works without changing the
    // ledgers checked above.
    EXPECT_TRUE(await(store().charge_budget(org->id, {"w", std::nullopt}, {0, 0, 0, 0, 0.0})).has_value())
        << "the store is usable after the rollback";
  }
}

TEST_P(BudgetContractTest, AResetThatFailsPartWayRemovesNothing) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  const BudgetUsage one{1, 0, 0, 0, 0.0};
  ASSERT_TRUE(await(store().charge_budget(*org, {"w", "d"}, one)).has_value());
  // Only the dag_budgets delete is refused, so the reset must also undo the cumulative and worker
  // deletes it may already have made.
  direct().refuse("BEFORE DELETE ON dag_budgets");
  auto reset = await(store().reset_budgets(*org));
  // The expected source is the driver name plus ": refused", the same form the refused charge case
  // uses.
  expect_driver_failure(reset, direct().driver(), std::string(direct().driver()) + ": refused");
  EXPECT_EQ(await(store().load_cumulative_budget(*org)).value(), one);
  EXPECT_EQ(await(store().load_worker_budget(*org, "w")).value(), one);
  EXPECT_EQ(await(store().load_dag_budget(*org, "d")).value(), one);
}

TEST_P(BudgetContractTest, AnUnreadableTimeFailsTheListingOnly) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  // The counters are left out of the insert, so they take the column defaults. Only updated_at
  // holds text that is not a timestamp.
  direct().execute("INSERT INTO dag_budgets (org_id, dag_id, updated_at) VALUES ($1, 'd', 'noon')", {*org});
  // The error names the row's keys and the bad value, and the whole listing fails instead of
  // skipping that row.
  expect_error(await(store().list_dag_budgets(*org)), StorageErrorCode::InvariantViolation,
               "timestamp column is not RFC3339", {{"dag_id", "d"}, {"org_id", *org}, {"value", "noon"}});
  auto loaded = await(store().load_dag_budget(*org, "d"));
  ASSERT_TRUE(loaded.has_value()) << "a load reads only the counters";
  // The defaulted counters equal a zero BudgetUsage, so the load returns zeros without ever
  // parsing the time.
  EXPECT_EQ(*loaded, BudgetUsage{});
}

}  // namespace agent_storage::contract
