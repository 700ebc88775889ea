#pragma once

// Where the budget tracker keeps its running totals: the organisation's cumulative totals, and
// totals per worker name and per workflow run id. Two forms implement this interface:
// `InMemoryBudgetStore` (process memory, the default) and `DbBudgetStore` (the budget ledgers of
// the shared storage, bound to one organisation). The tracker holds its store through a shared
// handle; the server's reads of the totals ("budget.query", "runtime.status") go through it too.
//
// Only `charge` can refuse: a charge that would carry a token counter out of its range
// (stored_counters.hpp), or that the database fails, counts nowhere and is answered with nothing
// after one error-level log line "budget charge failed, rejecting call", so its caller can
// refuse the call it was charging for. Every other operation answers neutrally when the database
// fails (zeros, an empty map, nothing). Every operation may be called from many tasks at once,
// on any thread; the store must outlive the tasks it returns.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agent_async/task.hpp"
#include "agent_proto/types/usage_stats.hpp"
#include "agent_runtime/budget_store/budget_scope.hpp"

namespace agent_runtime::budget_store {

// The totals right after one charge, read inside the same atomic update as the charge.
struct BudgetSnapshot {
  std::optional<agent_proto::UsageStats> worker;  // present exactly when the scope names a worker
  std::optional<agent_proto::UsageStats> dag;     // present exactly when the scope names a run
  agent_proto::UsageStats cumulative;

  friend bool operator==(const BudgetSnapshot&, const BudgetSnapshot&) = default;
};

// Totals by worker name or by run id, in ascending byte order of the names.
using UsageByName = std::map<std::string, agent_proto::UsageStats>;

class BudgetStore {
 public:
  virtual ~BudgetStore() = default;

  // Adds `usage` to the cumulative totals and, when `scope` names them, to the worker's and the
  // run's totals (a total charged for the first time starts at zero), all at once, and answers
  // the totals after it. Concurrent charges all count, and none sees another half-applied.
  // Answers nothing, with every total unchanged, when a counter would leave its range or the
  // database fails.
  [[nodiscard]] virtual agent_async::Task<std::optional<BudgetSnapshot>> charge(BudgetScope scope,
                                                                                agent_proto::UsageStats usage) = 0;
  // The cumulative totals.
  [[nodiscard]] virtual agent_async::Task<agent_proto::UsageStats> cumulative() = 0;
  // The totals of one worker; zeros for a worker never charged.
  [[nodiscard]] virtual agent_async::Task<agent_proto::UsageStats> worker(std::string worker_name) = 0;
  // The totals of one run; zeros for a run never charged.
  [[nodiscard]] virtual agent_async::Task<agent_proto::UsageStats> dag(std::string dag_id) = 0;
  // The totals of every charged worker.
  [[nodiscard]] virtual agent_async::Task<UsageByName> worker_snapshot() = 0;
  // The totals of every charged run.
  [[nodiscard]] virtual agent_async::Task<UsageByName> dag_snapshot() = 0;
  // Makes every total zero and both maps empty.
  [[nodiscard]] virtual agent_async::Task<void> reset() = 0;
};

// The target of the budget stores' log lines.
inline constexpr std::string_view kBudgetStoreLogTarget = "agent_runtime::budget_store";

// The message of the log line of a refused charge.
inline constexpr std::string_view kChargeFailedMessage = "budget charge failed, rejecting call";

}  // namespace agent_runtime::budget_store
