#pragma once

// The one object that accounts the token usage and the cost of the runtime's model calls and
// decides whether a call stays within budget. Each completed call is charged to a `BudgetStore`
// under a `BudgetScope`, and the tracker decides from the totals that this very charge produced
// whether a limit is met: the hard limit on the cumulative cost, a cap of the run, a cap of the
// worker, or, once per process, the soft limit. Before a call it offers two checks that charge
// nothing: the per-call token limit and the hard limit already reached. It does not talk to
// providers and emits nothing itself; the model-call path turns its decisions into metrics,
// events and errors (budget_outcome.hpp).
//
// A tracker is cheap to copy: copies share the store, both cap maps and the soft-warning latch,
// so the server's tracker and the copy each workflow run captures see the same caps and the same
// latch. The limits are plain values fixed at construction. Every operation may be called from
// any number of tasks at once; no lock is held while a caller awaits anything. A task returned by
// a member function borrows the tracker, which must outlive it (callers await at once).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "agent_async/task.hpp"
#include "agent_proto/types/usage_stats.hpp"
#include "agent_runtime/budget/budget_decision.hpp"
#include "agent_runtime/budget/budget_limits.hpp"
#include "agent_runtime/budget_store/budget_scope.hpp"
#include "agent_runtime/budget_store/budget_store.hpp"
#include "agent_runtime/concurrent/sharded_map.hpp"
#include "agent_runtime/config/governance_sections.hpp"
#include "agent_storage/storage.hpp"

namespace agent_runtime::budget {

// US-dollar caps by worker name or by run id, compared by exact, case-sensitive name.
using CapMap = concurrent::ShardedMap<std::string, double>;

class BudgetTracker {
 public:
  // A tracker over a new `InMemoryBudgetStore`, with empty cap maps and the latch unset. The
  // limits are the [budget] section's `per_call_max_tokens` (0: no per-call limit),
  // `soft_limit_usd` and `hard_limit_usd`. Cannot fail.
  [[nodiscard]] static BudgetTracker create(std::uint64_t per_call_max_tokens, double soft_limit_usd,
                                            double hard_limit_usd);
  // A tracker over `store` (non-null, shared), with empty cap maps and the latch unset.
  [[nodiscard]] static BudgetTracker with_store(std::uint64_t per_call_max_tokens,
                                                std::shared_ptr<budget_store::BudgetStore> store, double soft_limit_usd,
                                                double hard_limit_usd);
  // A tracker over a new `DbBudgetStore` of organisation `org_id` in `storage` (non-null,
  // migrated, shared with the rest of the runtime).
  [[nodiscard]] static BudgetTracker with_db(std::uint64_t per_call_max_tokens,
                                             std::shared_ptr<agent_storage::Storage> storage, std::string org_id,
                                             double soft_limit_usd, double hard_limit_usd);

  // Copies every entry of `worker_limits_usd` of `config` into the worker caps and every entry of
  // `dag_limits_usd` into the run caps, names unchanged, replacing caps of the same names. Every
  // copy of the tracker sees them. Thread-safe; meant for whoever builds the server's tracker.
  void insert_caps(const config::BudgetConfig& config) const;

  // `PerCallLimit` when there is a per-call limit (not 0) and `estimated_tokens` exceeds it;
  // otherwise `Ok`. Pure; charges nothing.
  [[nodiscard]] BudgetDecision check_per_call(std::uint64_t estimated_tokens) const noexcept;

  // The check the model-call path runs before it calls a provider: `HardLimit` when the
  // cumulative cost, read from the store, is already at or above the hard limit; otherwise `Ok`.
  // Charges nothing and leaves the latch alone.
  [[nodiscard]] agent_async::Task<BudgetDecision> check_before_call() const;

  // Charges `usage` to the store under `scope` first, then decides from the totals of that same
  // charge; the first test that holds answers:
  // 1. the cumulative cost is at or above the hard limit: `HardLimit` (every later charge too,
  //    until the store is reset);
  // 2. the scope names a run that has a cap and the run's cost is at or above it: `DagLimit`;
  // 3. the scope names a worker that has a cap and the worker's cost is at or above it:
  //    `WorkerLimit`;
  // 4. the cumulative cost is at or above the soft limit and this charge is the first of the
  //    process to swap the shared latch to set: `SoftLimit` (so exactly one charge of the process
  //    gets it, however many arrive at once; a store reset does not unset it);
  // 5. `Ok`.
  // A comparison with a NaN operand does not hold. When the store refuses the charge (a counter
  // out of range, a database failure) nothing is counted and the answer is `ChargeFailed`.
  [[nodiscard]] agent_async::Task<BudgetDecision> check_and_charge(budget_store::BudgetScope scope,
                                                                   agent_proto::UsageStats usage) const;

  // The store's cumulative totals, one worker's and one run's (zeros for names never charged or
  // when the database fails).
  [[nodiscard]] agent_async::Task<agent_proto::UsageStats> cumulative_usage() const;
  [[nodiscard]] agent_async::Task<agent_proto::UsageStats> worker_usage(std::string worker_name) const;
  [[nodiscard]] agent_async::Task<agent_proto::UsageStats> dag_usage(std::string dag_id) const;

  // The limits given at construction.
  [[nodiscard]] const BudgetLimits& limits() const noexcept { return limits_; }
  // The shared store, for the reads of every total ("budget.query").
  [[nodiscard]] const std::shared_ptr<budget_store::BudgetStore>& store() const noexcept { return store_; }

 private:
  BudgetTracker(BudgetLimits limits, std::shared_ptr<budget_store::BudgetStore> store);

  // Steps 1 to 5 of `check_and_charge` on the totals of one charge.
  [[nodiscard]] BudgetDecision decide(const budget_store::BudgetScope& scope,
                                      const budget_store::BudgetSnapshot& snapshot) const;

  BudgetLimits limits_;
  std::shared_ptr<budget_store::BudgetStore> store_;
  std::shared_ptr<CapMap> worker_caps_;
  std::shared_ptr<CapMap> dag_caps_;
  std::shared_ptr<std::atomic<bool>> soft_warned_;
};

}  // namespace agent_runtime::budget
