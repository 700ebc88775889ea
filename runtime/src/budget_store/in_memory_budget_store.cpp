/*
 * Keeps budget totals in process memory behind a shared mutex. Charges hold it exclusively and
 * apply all-or-nothing, while reads hold it shared and return copies. A charge whose counters
 * would leave the stored range is refused and logged, and every total stays as it was. Reset swaps
 * in an empty state.
 */
#include "agent_runtime/budget_store/in_memory_budget_store.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_log/dispatch.hpp"
#include "agent_runtime/budget_store/stored_counters.hpp"

namespace agent_runtime::budget_store {

using agent_proto::UsageStats;

agent_async::Task<std::optional<BudgetSnapshot>> InMemoryBudgetStore::charge(BudgetScope scope, UsageStats usage) {
  auto snapshot = apply_charge(scope, usage);
  if (!snapshot) agent_log::error(kBudgetStoreLogTarget, kChargeFailedMessage, {{"error", kCounterOutOfRange}});
  co_return snapshot;
}

std::optional<BudgetSnapshot> InMemoryBudgetStore::apply_charge(const BudgetScope& scope, const UsageStats& usage) {
  std::unique_lock lock(mutex_);
  // Every new total is computed before any is stored, so a refused charge changes nothing.
  BudgetSnapshot snapshot;
  const auto cumulative = add_within_range(state_.cumulative, usage);
  if (!cumulative) return std::nullopt;
  snapshot.cumulative = *cumulative;
  if (scope.worker_name) {
    const auto it = state_.workers.find(*scope.worker_name);
    // A worker with no entry yet starts from zero usage.
    snapshot.worker = add_within_range(it == state_.workers.end() ? UsageStats{} : it->second, usage);
    if (!snapshot.worker) return std::nullopt;
  }
  if (scope.dag_id) {
    const auto it = state_.dags.find(*scope.dag_id);
    snapshot.dag = add_within_range(it == state_.dags.end() ? UsageStats{} : it->second, usage);
    if (!snapshot.dag) return std::nullopt;
  }
  // Commit phase: it is reached only after every total has been computed without refusal.
  state_.cumulative = snapshot.cumulative;
  if (scope.worker_name) state_.workers.insert_or_assign(*scope.worker_name, *snapshot.worker);
  if (scope.dag_id) state_.dags.insert_or_assign(*scope.dag_id, *snapshot.dag);
  return snapshot;
}

agent_async::Task<UsageStats> InMemoryBudgetStore::cumulative() {
  UsageStats totals;
  {
    std::shared_lock lock(mutex_);
    totals = state_.cumulative;
  }
  co_return totals;
}

agent_async::Task<UsageStats> InMemoryBudgetStore::worker(std::string worker_name) {
  // total_of takes the shared lock itself, so the lookup and the copy both happen under it.
  co_return total_of(state_.workers, worker_name);
}

agent_async::Task<UsageStats> InMemoryBudgetStore::dag(std::string dag_id) { co_return total_of(state_.dags, dag_id); }

agent_async::Task<UsageByName> InMemoryBudgetStore::worker_snapshot() { co_return copy_of(state_.workers); }

agent_async::Task<UsageByName> InMemoryBudgetStore::dag_snapshot() { co_return copy_of(state_.dags); }

agent_async::Task<void> InMemoryBudgetStore::reset() {
  // The old state is swapped into this local and freed after the lock is released.
  BudgetState emptied;
  {
    std::unique_lock lock(mutex_);
    std::swap(state_, emptied);
  }
  co_return;
}

UsageStats InMemoryBudgetStore::total_of(const UsageByName& totals, const std::string& name) const {
  std::shared_lock lock(mutex_);
  const auto it = totals.find(name);
  // An unknown name reads as zero usage.
  return it == totals.end() ? UsageStats{} : it->second;
}

UsageByName InMemoryBudgetStore::copy_of(const UsageByName& totals) const {
  std::shared_lock lock(mutex_);
  return totals;
}

}  // namespace agent_runtime::budget_store
