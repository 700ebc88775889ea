#pragma once

// What the "llm.complete" path does with each budget decision, as one pure table: the budget-trip
// metric it counts, the telemetry event (category "budget") it emits, and the error that refuses
// the call. The model-call path asks the tracker, reads the totals the texts quote afresh
// (`read_fresh_totals`), looks the decision up here (`model_call_outcome`) and reports what it
// gets (`report_outcome`); so every text and payload lives here and nowhere in the handler.
//
// | decision     | metric     | event type and payload (plus "scope")             | error                  |
// |--------------|------------|---------------------------------------------------|------------------------|
// | PerCallLimit | "per_call" | "per_call": model, estimated_tokens                | BUDGET_PER_CALL_LIMIT  |
// | SoftLimit    | "soft"     | "warning": cumulative_cost_usd, soft_limit_usd     | none: the call goes on |
// | HardLimit    | "hard"     | "hard_limit": cumulative_cost_usd, hard_limit_usd  | BUDGET_HARD_LIMIT      |
// | WorkerLimit  | "worker"   | "worker_limit": worker, worker_cost_usd            | BUDGET_WORKER_LIMIT    |
// | DagLimit     | "dag"      | "dag_limit": dag_id                                | BUDGET_DAG_LIMIT       |
// | ChargeFailed | none       | none                                               | INTERNAL_ERROR         |
// | Ok           | none       | none                                               | none                   |
//
// The limits quoted are the tracker's configured ones; "scope" is the scope's JSON form. The
// same table serves the hard-limit check before a call, which refuses exactly like a charge
// that meets the hard limit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_runtime/budget/budget_decision.hpp"
#include "agent_runtime/budget/budget_limits.hpp"
#include "agent_runtime/budget/budget_tracker.hpp"
#include "agent_runtime/budget_store/budget_scope.hpp"
#include "agent_runtime/observability/metrics.hpp"
#include "agent_runtime/observability/telemetry_bus.hpp"

namespace agent_runtime::budget {

// The totals that the texts of a decision quote, read after the decision.
struct FreshTotals {
  double cumulative_cost_usd = 0.0;  // quoted by SoftLimit and HardLimit
  double worker_cost_usd = 0.0;      // quoted by WorkerLimit

  friend bool operator==(const FreshTotals&, const FreshTotals&) = default;
};

// Everything the table reads about one call.
struct ModelCallBudget {
  BudgetDecision decision = BudgetDecision::Ok;
  budget_store::BudgetScope scope;
  BudgetLimits limits;
  std::string model;                   // quoted by PerCallLimit
  std::uint64_t estimated_tokens = 0;  // quoted by PerCallLimit
  FreshTotals totals;
};

// A telemetry event of category "budget".
struct BudgetEvent {
  std::string event_type;
  agent_proto::Json payload;

  friend bool operator==(const BudgetEvent&, const BudgetEvent&) = default;
};

// One row of the table.
struct BudgetOutcome {
  std::optional<std::string_view> metric_kind;  // the `kind` label of quelmo_budget_trips_total
  std::optional<BudgetEvent> event;
  std::optional<agent_proto::FrameworkError> error;  // none: the call goes on
};

// The row of `call.decision`, filled from `call`. Pure; cannot fail.
[[nodiscard]] BudgetOutcome model_call_outcome(const ModelCallBudget& call);

// Reads from `tracker`'s store the totals that the row of `decision` quotes: the cumulative cost
// for SoftLimit and HardLimit, the cost of the scope's worker for WorkerLimit; nothing for the
// other decisions (zeros). Reads answer zeros when the database fails.
[[nodiscard]] agent_async::Task<FreshTotals> read_fresh_totals(BudgetTracker tracker, BudgetDecision decision,
                                                              budget_store::BudgetScope scope);

// Counts the row's metric with `MetricsHandle::record_budget_trip`, emits its event on `bus`
// with category "budget", and answers its error, if any. Thread-safe; waits for nothing.
[[nodiscard]] std::optional<agent_proto::FrameworkError> report_outcome(BudgetOutcome outcome,
                                                                        const observability::MetricsHandle& metrics,
                                                                        const observability::TelemetryBus& bus);

}  // namespace agent_runtime::budget
