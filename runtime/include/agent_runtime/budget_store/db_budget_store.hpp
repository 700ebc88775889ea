#pragma once

// The budget store in the database: the totals are the rows of the budget ledgers of the shared
// storage ("budgets", "worker_budgets", "dag_budgets"), filed under the one organisation the
// store is bound to, so they survive restarts and are shared by every process that uses the
// same database and organisation. A charge is one storage transaction that adds to all its rows
// and reads them back, so the database keeps it atomic across processes.
//
// Counters go in only when they fit the database's signed 64-bit columns and come out with a
// negative counter read as 0 (stored_counters.hpp). Failures never reach the caller as errors:
// - `charge`: a counter out of range, or a failed `charge_budget` (a sum that would overflow a
//   stored counter included), is answered with nothing after the error-level log line "budget
//   charge failed, rejecting call" with the fields error (the storage error's text, or the
//   counter range text) and org_id; no row changes.
// - reads: a failed load answers zeros, a failed listing an empty map; nothing is logged.
// - `reset`: a failed `reset_budgets` is logged at error level as "budget reset failed" with the
//   fields error and org_id.
// The storage error's text never holds a database password. Each operation awaits one storage
// call, whose driver work runs on the storage's blocking pool; no lock is held.

#include <memory>
#include <string>

#include "agent_runtime/budget_store/budget_store.hpp"
#include "agent_storage/storage.hpp"

namespace agent_runtime::budget_store {

// The message of the log line of a failed reset.
inline constexpr std::string_view kResetFailedMessage = "budget reset failed";

class DbBudgetStore final : public BudgetStore {
 public:
  // A store of the totals of organisation `org_id` in `storage`, shared with the rest of the
  // runtime. `storage` must be non-null and migrated; `org_id` should name an organisation of it
  // (charges under an unknown one fail in the database).
  DbBudgetStore(std::shared_ptr<agent_storage::Storage> storage, std::string org_id);

  // The operations of `BudgetStore`, each one storage call with this store's organisation:
  // charge_budget, load_cumulative_budget, load_worker_budget, load_dag_budget,
  // list_worker_budgets, list_dag_budgets and reset_budgets, answered as the header says.
  agent_async::Task<std::optional<BudgetSnapshot>> charge(BudgetScope scope, agent_proto::UsageStats usage) override;
  agent_async::Task<agent_proto::UsageStats> cumulative() override;
  agent_async::Task<agent_proto::UsageStats> worker(std::string worker_name) override;
  agent_async::Task<agent_proto::UsageStats> dag(std::string dag_id) override;
  agent_async::Task<UsageByName> worker_snapshot() override;
  agent_async::Task<UsageByName> dag_snapshot() override;
  agent_async::Task<void> reset() override;

  // The organisation the store files its totals under.
  [[nodiscard]] const std::string& org_id() const noexcept { return org_id_; }

 private:
  std::shared_ptr<agent_storage::Storage> storage_;
  std::string org_id_;
};

}  // namespace agent_runtime::budget_store
