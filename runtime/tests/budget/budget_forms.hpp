#pragma once

// The budget tracker over each form of its store, as test parameters: in memory, and in the
// database over each test backend. Each tracker a case asks for starts from zero totals and an
// unset latch: a new in-memory store, or a new organisation of the case's database. What the
// stores log meanwhile is captured.

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_runtime/budget/budget_decision.hpp"
#include "agent_runtime/budget/budget_tracker.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/store_form.hpp"
#include "support/test_databases.hpp"

namespace agent_runtime::budget {

inline std::string_view decision_name(BudgetDecision decision) {
  switch (decision) {
    case BudgetDecision::Ok:
      return "Ok";
    case BudgetDecision::SoftLimit:
      return "SoftLimit";
    case BudgetDecision::HardLimit:
      return "HardLimit";
    case BudgetDecision::PerCallLimit:
      return "PerCallLimit";
    case BudgetDecision::WorkerLimit:
      return "WorkerLimit";
    case BudgetDecision::DagLimit:
      return "DagLimit";
    case BudgetDecision::ChargeFailed:
      return "ChargeFailed";
  }
  return "?";
}

inline void PrintTo(BudgetDecision decision, std::ostream* out) { *out << decision_name(decision); }

}  // namespace agent_runtime::budget

namespace agent_runtime::test_support {

using agent_proto::UsageStats;
using budget::BudgetDecision;
using budget::BudgetTracker;
using budget_store::BudgetScope;

// A usage of `cost_usd` dollars and one token in each counter.
inline UsageStats usage_costing(double cost_usd) { return UsageStats{1, 1, 1, 1, cost_usd}; }

inline BudgetScope worker_scope(std::string worker) { return BudgetScope{std::nullopt, std::move(worker)}; }
inline BudgetScope run_scope(std::string dag_id) { return BudgetScope{std::move(dag_id), std::nullopt}; }

// Awaits the tracker's operations one at a time on the calling thread; a time-out is a test
// failure and answers zeros or `ChargeFailed`.
inline BudgetDecision charge(const BudgetTracker& tracker, BudgetScope scope, UsageStats usage) {
  return run_task(tracker.check_and_charge(std::move(scope), usage)).value_or(BudgetDecision::ChargeFailed);
}
inline UsageStats cumulative(const BudgetTracker& tracker) {
  return run_task(tracker.cumulative_usage()).value_or(UsageStats{});
}
inline UsageStats worker_total(const BudgetTracker& tracker, std::string worker) {
  return run_task(tracker.worker_usage(std::move(worker))).value_or(UsageStats{});
}
inline UsageStats dag_total(const BudgetTracker& tracker, std::string dag_id) {
  return run_task(tracker.dag_usage(std::move(dag_id))).value_or(UsageStats{});
}
inline budget_store::UsageByName worker_snapshot(const BudgetTracker& tracker) {
  return run_task(tracker.store()->worker_snapshot()).value_or(budget_store::UsageByName{});
}
inline budget_store::UsageByName dag_snapshot(const BudgetTracker& tracker) {
  return run_task(tracker.store()->dag_snapshot()).value_or(budget_store::UsageByName{});
}

class BudgetFormTest : public StoreFormFixture {
 protected:
  // A tracker with these limits over zero totals: a new in-memory store, or a new organisation of
  // the database (its id in `last_org_id_`).
  BudgetTracker fresh_tracker(double soft_limit_usd, double hard_limit_usd, std::uint64_t per_call_max_tokens = 0) {
    if (!in_database()) return BudgetTracker::create(per_call_max_tokens, soft_limit_usd, hard_limit_usd);
    auto org = run_task(storage_->create_org("org-" + std::to_string(++orgs_made_)));
    if (!org || !org->has_value()) {
      ADD_FAILURE() << "the organisation cannot be created";
      return BudgetTracker::create(per_call_max_tokens, soft_limit_usd, hard_limit_usd);
    }
    last_org_id_ = (*org)->id;
    return BudgetTracker::with_db(per_call_max_tokens, storage_, last_org_id_, soft_limit_usd, hard_limit_usd);
  }

  // The log line of a refused charge whose reason is `error`: with the organisation in the
  // database form.
  std::string charge_failed_line(std::string_view error) const {
    std::string line = "budget charge failed, rejecting call error=" + std::string(error);
    if (in_database()) line += " org_id=" + last_org_id_;
    return line;
  }

  std::string last_org_id_;
  int orgs_made_ = 0;
};

}  // namespace agent_runtime::test_support
