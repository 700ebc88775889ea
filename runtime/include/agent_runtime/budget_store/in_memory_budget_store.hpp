#pragma once

// The budget store in process memory: the store a tracker starts with, and the one the server
// keeps unless the [budget] section selects the database. Totals end with the process. One
// `BudgetState` behind one reader-writer lock: a charge holds the lock alone for the whole
// update and the copy of its snapshot, the reads share it, and nothing is awaited while it is
// held, so no charge ever sees another half-applied.

#include <mutex>
#include <shared_mutex>

#include "agent_runtime/budget_store/budget_store.hpp"

namespace agent_runtime::budget_store {

// The totals the in-memory store keeps.
struct BudgetState {
  UsageByName workers;
  UsageByName dags;
  agent_proto::UsageStats cumulative;
};

class InMemoryBudgetStore final : public BudgetStore {
 public:
  // An empty store: every total zero.
  InMemoryBudgetStore() = default;

  // The operations of `BudgetStore`; none waits for anything but the lock. `charge` refuses only
  // a charge that would carry a counter of the cumulative, the worker's or the run's totals out
  // of range; it logs "budget charge failed, rejecting call" with the field error and changes
  // nothing.
  agent_async::Task<std::optional<BudgetSnapshot>> charge(BudgetScope scope, agent_proto::UsageStats usage) override;
  agent_async::Task<agent_proto::UsageStats> cumulative() override;
  agent_async::Task<agent_proto::UsageStats> worker(std::string worker_name) override;
  agent_async::Task<agent_proto::UsageStats> dag(std::string dag_id) override;
  agent_async::Task<UsageByName> worker_snapshot() override;
  agent_async::Task<UsageByName> dag_snapshot() override;
  agent_async::Task<void> reset() override;

 private:
  // The charge under the write lock; nothing when a counter would leave its range.
  std::optional<BudgetSnapshot> apply_charge(const BudgetScope& scope, const agent_proto::UsageStats& usage);
  // A copy of one total of `totals` under the read lock; zeros when absent.
  agent_proto::UsageStats total_of(const UsageByName& totals, const std::string& name) const;
  // A copy of `totals` under the read lock.
  UsageByName copy_of(const UsageByName& totals) const;

  mutable std::shared_mutex mutex_;
  BudgetState state_;
};

}  // namespace agent_runtime::budget_store
