/*
 * Keeps budget totals for one organization in storage. Each method makes one storage call scoped
 * to org_id_ and converts between stored counters and UsageStats. No failure is passed on: a
 * charge logs and returns nothing, loads read as zero totals, listings read as empty maps, and
 * reset only logs. Callers therefore cannot tell a failed read from a scope that has spent
 * nothing.
 */
#include "agent_runtime/budget_store/db_budget_store.hpp"

#include <expected>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_log/dispatch.hpp"
#include "agent_runtime/budget_store/stored_counters.hpp"

namespace agent_runtime::budget_store {

namespace {

using agent_proto::UsageStats;
using agent_storage::StorageError;
using agent_storage::budgets::BudgetUsage;
using agent_storage::budgets::DagBudgetRow;

// The totals of a load, or zeros when it failed.
UsageStats loaded_or_zero(const std::expected<BudgetUsage, StorageError>& loaded) {
  if (!loaded) return UsageStats{};
  return from_stored(*loaded);
}

// The rows of a listing by name, or an empty map when it failed.
UsageByName listed_or_empty(const std::expected<std::vector<DagBudgetRow>, StorageError>& listed) {
  UsageByName totals;
  if (!listed) return totals;
  // If two rows share a scope name, the later row's usage replaces the earlier one.
  for (const auto& row : *listed) totals.insert_or_assign(row.scope_name, from_stored(row.usage));
  return totals;
}

}  // namespace

DbBudgetStore::DbBudgetStore(std::shared_ptr<agent_storage::Storage> storage, std::string org_id)
    : storage_(std::move(storage)), org_id_(std::move(org_id)) {}

agent_async::Task<std::optional<BudgetSnapshot>> DbBudgetStore::charge(BudgetScope scope, UsageStats usage) {
  // Conversion happens before storage is touched, so a counter above the stored range refuses the
  // charge without writing anything.
  const auto stored = to_stored(usage);
  if (!stored) {
    agent_log::error(kBudgetStoreLogTarget, kChargeFailedMessage, {{"error", kCounterOutOfRange}, {"org_id", org_id_}});
    co_return std::nullopt;
  }
  agent_storage::budgets::BudgetScopeRow row{std::move(scope.worker_name), std::move(scope.dag_id)};
  // Storage applies the charge and returns the new totals, and the snapshot is built from those.
  auto charged = co_await storage_->charge_budget(org_id_, std::move(row), *stored);
  if (!charged) {
    agent_log::error(kBudgetStoreLogTarget, kChargeFailedMessage,
                     {{"error", charged.error().text()}, {"org_id", org_id_}});
    co_return std::nullopt;
  }
  BudgetSnapshot snapshot;
  snapshot.cumulative = from_stored(charged->cumulative);
  // The worker and DAG totals are set only when storage returned them; without them,
  // BudgetTracker::decide skips that cap.
  if (charged->worker) snapshot.worker = from_stored(*charged->worker);
  if (charged->dag) snapshot.dag = from_stored(*charged->dag);
  co_return snapshot;
}

agent_async::Task<UsageStats> DbBudgetStore::cumulative() {
  auto loaded = co_await storage_->load_cumulative_budget(org_id_);
  co_return loaded_or_zero(loaded);
}

agent_async::Task<UsageStats> DbBudgetStore::worker(std::string worker_name) {
  auto loaded = co_await storage_->load_worker_budget(org_id_, std::move(worker_name));
  co_return loaded_or_zero(loaded);
}

agent_async::Task<UsageStats> DbBudgetStore::dag(std::string dag_id) {
  auto loaded = co_await storage_->load_dag_budget(org_id_, std::move(dag_id));
  co_return loaded_or_zero(loaded);
}

agent_async::Task<UsageByName> DbBudgetStore::worker_snapshot() {
  auto listed = co_await storage_->list_worker_budgets(org_id_);
  co_return listed_or_empty(listed);
}

agent_async::Task<UsageByName> DbBudgetStore::dag_snapshot() {
  auto listed = co_await storage_->list_dag_budgets(org_id_);
  co_return listed_or_empty(listed);
}

// A failed reset is only logged, so the caller cannot tell whether the totals were cleared.
agent_async::Task<void> DbBudgetStore::reset() {
  auto reset = co_await storage_->reset_budgets(org_id_);
  if (!reset) {
    agent_log::error(kBudgetStoreLogTarget, kResetFailedMessage, {{"error", reset.error().text()}, {"org_id", org_id_}});
  }
}

}  // namespace agent_runtime::budget_store
