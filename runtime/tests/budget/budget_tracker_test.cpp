// The budget tracker over each form of its store: the order in which a charge's totals meet the
// limits, the one soft warning among concurrent charges, the checks before a call that charge
// nothing, which totals a scope reaches, charges refused for their counters, and the reset.

#include "agent_runtime/budget/budget_tracker.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "budget/budget_forms.hpp"

namespace agent_runtime::budget {
namespace {

using agent_proto::UsageStats;
using budget_store::BudgetScope;
using test_support::charge;
using test_support::cumulative;
using test_support::dag_snapshot;
using test_support::dag_total;
using test_support::run_scope;
using test_support::run_task;
using test_support::usage_costing;
using test_support::worker_scope;
using test_support::worker_snapshot;
using test_support::worker_total;

// Parameterised by store form; the instantiation below runs each TEST_P in memory, over SQLite and
// over Postgres.
class BudgetTrackerTest : public test_support::BudgetFormTest {};

// Costs below are sums of binary fractions, so every backend adds them exactly.
TEST_P(BudgetTrackerTest, DecidesHardThenRunCapThenWorkerCapThenSoft) {
  // One charge and the decision it must return.
  struct Step {
    BudgetScope scope;
    double cost_usd;
    BudgetDecision expected;
  };
  struct Case {
    std::string name;
    double soft_limit_usd;
    double hard_limit_usd;
    std::map<std::string, double> worker_caps;
    std::map<std::string, double> dag_caps;
    std::vector<Step> steps;
  };
  const BudgetScope both{"run-1", "writer"};
  // Cases are checked in order. The RunCapMetExactly run total goes 0.5, 0.75, 1.0, so the third
  // charge meets the cap of 1.0 and trips DagLimit: meeting a cap is enough. A zero charge then
  // stays at the cap and trips it again. RunJustBelowItsCap stops at 0.875, below the cap. In
  // FromBelowSoftToAboveHard, 0.5 + 2.0 = 2.5 passes soft and hard at once, and only HardLimit is
  // reported. After that every charge, of any scope, answers HardLimit.
  const std::vector<Case> cases = {
      {"RunCapMetExactly", 100, 200, {}, {{"run-1", 1.0}},
       {{run_scope("run-1"), 0.5, BudgetDecision::Ok},
        {run_scope("run-1"), 0.25, BudgetDecision::Ok},
        {run_scope("run-1"), 0.25, BudgetDecision::DagLimit},
        {run_scope("run-1"), 0.0, BudgetDecision::DagLimit}}},
      {"RunJustBelowItsCap", 100, 200, {}, {{"run-1", 1.0}},
       {{run_scope("run-1"), 0.75, BudgetDecision::Ok}, {run_scope("run-1"), 0.125, BudgetDecision::Ok}}},
      {"WorkerCapMetExactly", 100, 200, {{"writer", 0.5}}, {},
       {{worker_scope("writer"), 0.25, BudgetDecision::Ok}, {worker_scope("writer"), 0.25, BudgetDecision::WorkerLimit}}},
      {"FromBelowSoftToAboveHard", 1, 2, {}, {},
       {{BudgetScope{}, 0.5, BudgetDecision::Ok},
        {BudgetScope{}, 2.0, BudgetDecision::HardLimit},
        {BudgetScope{}, 0.0, BudgetDecision::HardLimit},
        {worker_scope("writer"), 0.0, BudgetDecision::HardLimit}}},
      {"HardLimitMetExactly", 1, 2, {}, {},
       {{BudgetScope{}, 1.5, BudgetDecision::SoftLimit}, {BudgetScope{}, 0.5, BudgetDecision::HardLimit}}},
      {"HardLimitBeforeBothCaps", 100, 1, {{"writer", 0.5}}, {{"run-1", 0.5}}, {{both, 1.0, BudgetDecision::HardLimit}}},
      {"RunCapBeforeWorkerCap", 100, 200, {{"writer", 0.5}}, {{"run-1", 0.5}}, {{both, 0.5, BudgetDecision::DagLimit}}},
      {"WorkerCapBeforeSoftThenSoftOnce", 0.5, 200, {{"writer", 0.5}}, {},
       {{worker_scope("writer"), 0.5, BudgetDecision::WorkerLimit},
        {BudgetScope{}, 0.0, BudgetDecision::SoftLimit},
        {BudgetScope{}, 0.0, BudgetDecision::Ok}}},
      {"RunWithoutACap", 1000, 2000, {}, {{"run-2", 0.5}},
       {{run_scope("run-1"), 100.0, BudgetDecision::Ok}, {run_scope("run-1"), 400.0, BudgetDecision::Ok}}},
      {"CapNamesAreCaseSensitive", 100, 200, {{"Writer", 0.5}}, {{"Run-1", 0.5}},
       {{both, 4.0, BudgetDecision::Ok}}},
      {"SoftEqualToHard", 2, 2, {}, {},
       {{BudgetScope{}, 1.0, BudgetDecision::Ok}, {BudgetScope{}, 1.0, BudgetDecision::HardLimit}}},
      {"SoftAboveHard", 3, 2, {}, {},
       {{BudgetScope{}, 2.5, BudgetDecision::HardLimit}, {BudgetScope{}, 1.0, BudgetDecision::HardLimit}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets zero totals and an unset soft latch, so the cases do not affect one another.
    const BudgetTracker tracker = fresh_tracker(c.soft_limit_usd, c.hard_limit_usd);
    config::BudgetConfig caps;
    caps.worker_limits_usd = c.worker_caps;
    caps.dag_limits_usd = c.dag_caps;
    // Caps can be inserted through a const tracker; the copy test below shows they live in state
    // shared between copies.
    tracker.insert_caps(caps);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      // Decisions other than ChargeFailed still count the charge, which is why later steps build
      // on earlier totals. In WorkerCapBeforeSoftThenSoftOnce, the first 0.5 meets both the worker
      // cap and the soft limit of 0.5, yet only WorkerLimit is reported. The next zero charge then
      // gives the soft warning, and the one after gives Ok.
      EXPECT_EQ(charge(tracker, c.steps[i].scope, usage_costing(c.steps[i].cost_usd)), c.steps[i].expected);
    }
  }
  // Limit decisions log nothing at error level.
  EXPECT_EQ(test_support::error_lines(logs_.lines()), std::vector<std::string>{});
}

TEST_P(BudgetTrackerTest, OneSoftLimitAmongConcurrentCharges) {
  // With soft 0.25 and each charge costing 0.5, the first charge to land already reaches the soft
  // limit.
  const BudgetTracker tracker = fresh_tracker(0.25, 1000);
  constexpr int kCharges = 64;
  std::vector<agent_async::Task<BudgetDecision>> charges;
  for (int i = 0; i < kCharges; ++i) {
    // The 64 charges are spread over four workers by i % 4, so each worker receives 16.
    charges.push_back(tracker.check_and_charge(worker_scope("w" + std::to_string(i % 4)), usage_costing(0.5)));
  }
  const auto decisions = test_support::run_concurrently(std::move(charges), 8);
  std::map<BudgetDecision, int> counts;
  for (const auto& decision : decisions) {
    ASSERT_TRUE(decision.has_value());
    ++counts[*decision];
  }
  // Exactly one charge sees the soft warning, however the concurrent charges interleave.
  EXPECT_EQ(counts, (std::map<BudgetDecision, int>{{BudgetDecision::Ok, kCharges - 1}, {BudgetDecision::SoftLimit, 1}}));
  // Every charge counted.
  EXPECT_EQ(cumulative(tracker), (UsageStats{kCharges, kCharges, kCharges, kCharges, kCharges * 0.5}));
  // The 16 charges of w3 × 0.5 = 8.0.
  EXPECT_EQ(worker_total(tracker, "w3"), (UsageStats{16, 16, 16, 16, 8.0}));
  // The warning is not repeated once given.
  EXPECT_EQ(charge(tracker, BudgetScope{}, usage_costing(0)), BudgetDecision::Ok);
}

// Once the cumulative cost has reached the hard limit, a model call is refused before the
// provider is called, and nothing is charged for it: the cumulative cost stops growing.
TEST_P(BudgetTrackerTest, CheckBeforeCallRefusesAtTheHardLimitWithoutCharging) {
  // The hard limit is 1.0: 0.75 stays below it, and the second charge brings the total to exactly
  // 1.0.
  const BudgetTracker tracker = fresh_tracker(100, 1.0);
  EXPECT_EQ(run_task(tracker.check_before_call()), BudgetDecision::Ok);
  EXPECT_EQ(charge(tracker, worker_scope("writer"), usage_costing(0.75)), BudgetDecision::Ok);
  EXPECT_EQ(run_task(tracker.check_before_call()), BudgetDecision::Ok);
  // The charge that meets the limit is itself counted; only later calls are stopped before
  // charging.
  EXPECT_EQ(charge(tracker, worker_scope("writer"), usage_costing(0.25)), BudgetDecision::HardLimit);
  const UsageStats at_limit = cumulative(tracker);
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(run_task(tracker.check_before_call()), BudgetDecision::HardLimit);
  }
  EXPECT_EQ(cumulative(tracker), at_limit);
  // Two charges are counted, at 0.75 + 0.25 = 1.0.
  EXPECT_EQ(at_limit, (UsageStats{2, 2, 2, 2, 1.0}));
  EXPECT_EQ(worker_total(tracker, "writer"), at_limit);
}

TEST_P(BudgetTrackerTest, ChargesReachOnlyTheTotalsTheScopeNames) {
  const BudgetTracker tracker = fresh_tracker(100, 200);
  EXPECT_EQ(charge(tracker, worker_scope("writer"), UsageStats{10, 20, 30, 40, 0.5}), BudgetDecision::Ok);
  EXPECT_EQ(dag_snapshot(tracker), budget_store::UsageByName{});
  EXPECT_EQ(worker_snapshot(tracker), (budget_store::UsageByName{{"writer", UsageStats{10, 20, 30, 40, 0.5}}}));

  EXPECT_EQ(charge(tracker, run_scope("run-1"), UsageStats{1, 2, 3, 4, 0.25}), BudgetDecision::Ok);
  EXPECT_EQ(charge(tracker, BudgetScope{"run-1", "reader"}, UsageStats{1, 1, 1, 1, 0.125}), BudgetDecision::Ok);
  EXPECT_EQ(charge(tracker, BudgetScope{}, UsageStats{100, 0, 0, 0, 1.0}), BudgetDecision::Ok);
  EXPECT_EQ(worker_snapshot(tracker), (budget_store::UsageByName{{"reader", UsageStats{1, 1, 1, 1, 0.125}},
                                                                 {"writer", UsageStats{10, 20, 30, 40, 0.5}}}));
  EXPECT_EQ(dag_snapshot(tracker), (budget_store::UsageByName{{"run-1", UsageStats{2, 3, 4, 5, 0.375}}}));
  EXPECT_EQ(dag_total(tracker, "run-1"), (UsageStats{2, 3, 4, 5, 0.375}));
  EXPECT_EQ(cumulative(tracker), (UsageStats{112, 23, 34, 45, 1.875}));
}

TEST_P(BudgetTrackerTest, NamesNeverChargedReadZeros) {
  const BudgetTracker tracker = fresh_tracker(100, 200);
  EXPECT_EQ(cumulative(tracker), UsageStats{});
  EXPECT_EQ(charge(tracker, BudgetScope{"run-1", "writer"}, usage_costing(0.5)), BudgetDecision::Ok);
  EXPECT_EQ(worker_total(tracker, "nobody"), UsageStats{});
  // Name lookups are case-sensitive, so "Writer" is not the charged "writer".
  EXPECT_EQ(worker_total(tracker, "Writer"), UsageStats{});
  EXPECT_EQ(dag_total(tracker, "run-2"), UsageStats{});
}

// A charge that would carry a counter beyond 9223372036854775807 is refused whole, in memory as
// in the database: nothing counts, nothing saturates, and the refusal is logged.
TEST_P(BudgetTrackerTest, RefusesAChargeThatWouldOverflowACounter) {
  // The largest value a counter may hold, as an unsigned number.
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::uint64_t kAllBits = std::numeric_limits<std::uint64_t>::max();
  const std::string out_of_range = "a token counter would exceed 9223372036854775807";
  struct Case {
    std::string name;
    UsageStats first;    // charged and counted
    UsageStats refused;  // then refused
    bool refused_by_the_database;  // the storage refuses the sum, not the store the charge
  };
  // The first four cases overflow only in the sum. For example, kMax − 1 tokens out plus 2 gives
  // kMax + 1, and in CacheWriteSum only the cache-write counter overflows. The last two cases
  // carry an out-of-range value in a single charge.
  const std::vector<Case> cases = {
      {"TokensInSum", {kMax, 0, 0, 0, 0.5}, {1, 0, 0, 0, 0.5}, true},
      {"TokensOutSum", {0, kMax - 1, 0, 0, 0.5}, {0, 2, 0, 0, 0.5}, true},
      {"CacheReadSum", {0, 0, kMax, 0, 0.5}, {0, 0, 1, 0, 0.5}, true},
      {"CacheWriteSum", {0, 0, 0, kMax, 0.5}, {1, 1, 1, 1, 0.5}, true},
      {"AllBitsInOneCharge", {1, 1, 1, 1, 0.5}, {kAllBits, 0, 0, 0, 0.5}, false},
      {"JustAboveTheRangeInOneCharge", {0, 0, 0, 0, 0.5}, {0, 0, 0, kMax + 1, 0.0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BudgetTracker tracker = fresh_tracker(100, 200);
    const BudgetScope scope{"run-1", "writer"};
    ASSERT_EQ(charge(tracker, scope, c.first), BudgetDecision::Ok);
    const std::size_t lines_before = logs_.lines().size();
    EXPECT_EQ(charge(tracker, scope, c.refused), BudgetDecision::ChargeFailed);
    EXPECT_EQ(cumulative(tracker), c.first);
    EXPECT_EQ(worker_total(tracker, "writer"), c.first);
    EXPECT_EQ(dag_total(tracker, "run-1"), c.first);
    const auto lines = logs_.lines();
    ASSERT_EQ(lines.size(), lines_before + 1);
    EXPECT_EQ(lines.back().level, agent_log::Level::error);
    EXPECT_EQ(lines.back().target, "agent_runtime::budget_store");
    // In the database form, an overflowing sum is refused by the storage query and the log quotes
    // the backend's query-failure text. A single out-of-range value is refused before it reaches
    // storage, as in memory, with the range text.
    const bool from_storage = in_database() && c.refused_by_the_database;
    EXPECT_EQ(lines.back().text, charge_failed_line(from_storage ? database_->query_failed_text() : out_of_range));
    // The totals still take a charge that fits.
    EXPECT_EQ(charge(tracker, BudgetScope{}, UsageStats{0, 0, 0, 0, 0.25}), BudgetDecision::Ok);
    // 0.5 from the first charge + 0.25 = 0.75; the refused 0.5 never counted.
    EXPECT_EQ(cumulative(tracker).cost_usd, 0.75);
  }
}

TEST_P(BudgetTrackerTest, ResetEmptiesTheTotalsButKeepsTheSoftWarningGiven) {
  const BudgetTracker tracker = fresh_tracker(1.0, 200);
  // A cost of 1.0 meets the soft limit of 1.0 and sets the latch.
  EXPECT_EQ(charge(tracker, BudgetScope{"run-1", "writer"}, usage_costing(1.0)), BudgetDecision::SoftLimit);
  ASSERT_TRUE(test_support::run_void_task(tracker.store()->reset()));
  EXPECT_EQ(cumulative(tracker), UsageStats{});
  EXPECT_EQ(worker_snapshot(tracker), budget_store::UsageByName{});
  EXPECT_EQ(dag_snapshot(tracker), budget_store::UsageByName{});
  // 1.5 is above the soft limit, yet the answer is Ok, because the reset kept the latch set.
  EXPECT_EQ(charge(tracker, BudgetScope{}, usage_costing(1.5)), BudgetDecision::Ok);
  EXPECT_EQ(cumulative(tracker), usage_costing(1.5));
}

TEST_P(BudgetTrackerTest, CopiesShareTheCapsAndTheSoftWarning) {
  // The copy and the original share caps inserted through either of them, the soft latch and the
  // totals.
  const BudgetTracker tracker = fresh_tracker(1.0, 200);
  const BudgetTracker copy = tracker;  // NOLINT(performance-unnecessary-copy-initialization)
  config::BudgetConfig caps;
  caps.worker_limits_usd = {{"writer", 0.5}};
  caps.dag_limits_usd = {{"run-1", 0.25}};
  tracker.insert_caps(caps);
  // The caps were inserted through the original, and the copy trips them.
  EXPECT_EQ(charge(copy, worker_scope("writer"), usage_costing(0.5)), BudgetDecision::WorkerLimit);
  EXPECT_EQ(charge(copy, run_scope("run-1"), usage_costing(0.25)), BudgetDecision::DagLimit);
  // The total is 0.5 + 0.25 + 0.25 = 1.0, which meets the soft limit of 1.0 through the copy.
  EXPECT_EQ(charge(copy, BudgetScope{}, usage_costing(0.25)), BudgetDecision::SoftLimit);
  // The original does not warn again at 1.25, because the latch set through the copy is shared.
  EXPECT_EQ(charge(tracker, BudgetScope{}, usage_costing(0.25)), BudgetDecision::Ok);
  EXPECT_EQ(cumulative(tracker), cumulative(copy));
}

INSTANTIATE_TEST_SUITE_P(Stores, BudgetTrackerTest,
                         testing::Values(test_support::in_memory_form(), test_support::sqlite_form(),
                                         test_support::postgres_form()),
                         test_support::form_name);

// A per-call limit of 0 refuses nothing, even the largest estimate. An estimate equal to the limit
// passes, and only one above it is refused. The check never charges.
TEST(BudgetTrackerPerCallTest, RefusesAnEstimateAboveTheLimitOnly) {
  struct Case {
    std::uint64_t per_call_max_tokens;
    std::uint64_t estimated_tokens;
    BudgetDecision expected;
  };
  const std::vector<Case> cases = {
      {0, 0, BudgetDecision::Ok},
      {0, std::numeric_limits<std::uint64_t>::max(), BudgetDecision::Ok},
      {100, 100, BudgetDecision::Ok},
      {100, 101, BudgetDecision::PerCallLimit},
      {1, 0, BudgetDecision::Ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.per_call_max_tokens) + " / " + std::to_string(c.estimated_tokens));
    const BudgetTracker tracker = BudgetTracker::create(c.per_call_max_tokens, 1, 2);
    EXPECT_EQ(tracker.check_per_call(c.estimated_tokens), c.expected);
    EXPECT_EQ(cumulative(tracker), UsageStats{});
  }
}

}  // namespace
}  // namespace agent_runtime::budget
