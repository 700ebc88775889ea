/*
 * Enforces token and cost limits for model calls over a pluggable BudgetStore. check_per_call
 * rejects an oversized token estimate, check_before_call refuses once cumulative cost reaches the
 * hard limit, and check_and_charge adds a call's usage to the store and decides from the totals it
 * returns. The worker and DAG caps and the one-time soft-warning flag sit behind shared pointers,
 * so copies of a tracker share them.
 */
#include "agent_runtime/budget/budget_tracker.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_runtime/budget_store/db_budget_store.hpp"
#include "agent_runtime/budget_store/in_memory_budget_store.hpp"

namespace agent_runtime::budget {

using agent_proto::UsageStats;
using budget_store::BudgetScope;
using budget_store::BudgetSnapshot;

// The cap maps and the warning flag are created fresh here; copies of the tracker made after this
// point all share them.
BudgetTracker::BudgetTracker(BudgetLimits limits, std::shared_ptr<budget_store::BudgetStore> store)
    : limits_(limits),
      store_(std::move(store)),
      worker_caps_(std::make_shared<CapMap>()),
      dag_caps_(std::make_shared<CapMap>()),
      soft_warned_(std::make_shared<std::atomic<bool>>(false)) {}

BudgetTracker BudgetTracker::create(std::uint64_t per_call_max_tokens, double soft_limit_usd, double hard_limit_usd) {
  return with_store(per_call_max_tokens, std::make_shared<budget_store::InMemoryBudgetStore>(), soft_limit_usd,
                    hard_limit_usd);
}

BudgetTracker BudgetTracker::with_store(std::uint64_t per_call_max_tokens,
                                        std::shared_ptr<budget_store::BudgetStore> store, double soft_limit_usd,
                                        double hard_limit_usd) {
  return BudgetTracker(BudgetLimits{per_call_max_tokens, soft_limit_usd, hard_limit_usd}, std::move(store));
}

BudgetTracker BudgetTracker::with_db(std::uint64_t per_call_max_tokens, std::shared_ptr<agent_storage::Storage> storage,
                                     std::string org_id, double soft_limit_usd, double hard_limit_usd) {
  return with_store(per_call_max_tokens,
                    std::make_shared<budget_store::DbBudgetStore>(std::move(storage), std::move(org_id)),
                    soft_limit_usd, hard_limit_usd);
}

void BudgetTracker::insert_caps(const config::BudgetConfig& config) const {
  // insert_or_assign lets a later config replace a cap with the same name. Caps are never removed
  // here.
  for (const auto& [worker, cap] : config.worker_limits_usd) worker_caps_->insert_or_assign(worker, cap);
  for (const auto& [dag_id, cap] : config.dag_limits_usd) dag_caps_->insert_or_assign(dag_id, cap);
}

BudgetDecision BudgetTracker::check_per_call(std::uint64_t estimated_tokens) const noexcept {
  // A limit of 0 turns this check off. With a limit of 4000, an estimate of 4000 passes and 4001
  // returns PerCallLimit.
  if (limits_.per_call_max_tokens != 0 && estimated_tokens > limits_.per_call_max_tokens) {
    return BudgetDecision::PerCallLimit;
  }
  return BudgetDecision::Ok;
}

agent_async::Task<BudgetDecision> BudgetTracker::check_before_call() const {
  const UsageStats cumulative = co_await store_->cumulative();
  // Reaching the limit exactly counts as crossing it: a cost of 10.0 against a hard limit of 10.0
  // gives HardLimit.
  co_return cumulative.cost_usd >= limits_.hard_limit_usd ? BudgetDecision::HardLimit : BudgetDecision::Ok;
}

agent_async::Task<BudgetDecision> BudgetTracker::check_and_charge(BudgetScope scope, UsageStats usage) const {
  // Usage is charged before the decision is made, so a call that trips a limit has already been
  // counted.
  const auto snapshot = co_await store_->charge(scope, usage);
  if (!snapshot) co_return BudgetDecision::ChargeFailed;
  co_return decide(scope, *snapshot);
}

// Checks run in this order: hard limit, DAG cap, worker cap, soft warning. The first that holds
// wins, so a call over both its DAG cap and its worker cap reports DagLimit.
BudgetDecision BudgetTracker::decide(const BudgetScope& scope, const BudgetSnapshot& snapshot) const {
  if (snapshot.cumulative.cost_usd >= limits_.hard_limit_usd) return BudgetDecision::HardLimit;
  // A cap applies only when the scope names the DAG, the store returned that DAG's total, and a
  // cap is configured for that name.
  if (scope.dag_id && snapshot.dag) {
    const auto cap = dag_caps_->find(*scope.dag_id);
    if (cap && snapshot.dag->cost_usd >= *cap) return BudgetDecision::DagLimit;
  }
  if (scope.worker_name && snapshot.worker) {
    const auto cap = worker_caps_->find(*scope.worker_name);
    if (cap && snapshot.worker->cost_usd >= *cap) return BudgetDecision::WorkerLimit;
  }
  // exchange sets the shared flag and returns its old value, so only the first decision past the
  // soft limit returns SoftLimit, across all copies of the tracker. A hard or cap refusal returns
  // earlier and leaves the warning unused.
  if (snapshot.cumulative.cost_usd >= limits_.soft_limit_usd &&
      !soft_warned_->exchange(true, std::memory_order_seq_cst)) {
    return BudgetDecision::SoftLimit;
  }
  return BudgetDecision::Ok;
}

agent_async::Task<UsageStats> BudgetTracker::cumulative_usage() const { co_return co_await store_->cumulative(); }

agent_async::Task<UsageStats> BudgetTracker::worker_usage(std::string worker_name) const {
  co_return co_await store_->worker(std::move(worker_name));
}

agent_async::Task<UsageStats> BudgetTracker::dag_usage(std::string dag_id) const {
  co_return co_await store_->dag(std::move(dag_id));
}

}  // namespace agent_runtime::budget
