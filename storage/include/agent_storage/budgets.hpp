#pragma once

// Budget ledgers: usage totals per organisation (cumulative), per (organisation, worker) and
// per (organisation, workflow run). A charge adds to the stored counters inside the database,
// so concurrent charges all count; a missing row counts as zeros. The store caps and rounds
// nothing; converting from and to the unsigned `UsageStats` is the budget store's business.

#include <cstdint>
#include <optional>
#include <string>

#include "agent_proto/time/timestamp.hpp"

namespace agent_storage::budgets {

// The totals of one ledger row, or the amount one charge adds.
struct BudgetUsage {
  std::int64_t tokens_in = 0;
  std::int64_t tokens_out = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t cache_write_tokens = 0;
  double cost_usd = 0.0;

  friend bool operator==(const BudgetUsage&, const BudgetUsage&) = default;
};

// The scope of one charge besides the organisation.
struct BudgetScopeRow {
  std::optional<std::string> worker_name;
  std::optional<std::string> dag_id;  // the id of a workflow run
};

// The totals after one charge, each as stored once the charge committed.
struct BudgetChargeTotals {
  BudgetUsage cumulative;
  std::optional<BudgetUsage> worker;  // present exactly when the charge named a worker
  std::optional<BudgetUsage> dag;  // present exactly when the charge named a workflow run

  friend bool operator==(const BudgetChargeTotals&, const BudgetChargeTotals&) = default;
};

// One row of a scoped ledger as listed: the worker ledger and the workflow ledger both list
// rows of this shape, `scope_name` being the worker name or the workflow run id.
struct DagBudgetRow {
  std::string org_id;
  std::string scope_name;
  BudgetUsage usage;
  agent_proto::time::Timestamp updated_at{};  // the moment of the last charge

  friend bool operator==(const DagBudgetRow&, const DagBudgetRow&) = default;
};

}  // namespace agent_storage::budgets
