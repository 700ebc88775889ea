/*
 * Turns a budget decision into what the runtime reports. model_call_outcome maps a ModelCallBudget
 * to a BudgetOutcome made of an optional metric kind, an optional telemetry event and an optional
 * error. read_fresh_totals loads only the totals that a given decision's event quotes.
 * report_outcome records the metric, emits the event in the budget category and returns the error.
 */
#include "agent_runtime/budget/budget_outcome.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_runtime/budget/budget_errors.hpp"

namespace agent_runtime::budget {

namespace {

using agent_proto::Json;

// An event whose payload holds the scope and the members of `fields`.
BudgetEvent event_of(std::string event_type, const budget_store::BudgetScope& scope, Json fields) {
  // The scope is written last, so any "scope" member already in fields is overwritten.
  fields["scope"] = budget_store::scope_to_json(scope);
  return BudgetEvent{std::move(event_type), std::move(fields)};
}

}  // namespace

BudgetOutcome model_call_outcome(const ModelCallBudget& call) {
  // A missing worker or DAG name becomes an empty string, so the worker and DAG events and errors
  // still carry a text field.
  const std::string worker = call.scope.worker_name.value_or("");
  const std::string dag_id = call.scope.dag_id.value_or("");
  Json fields = Json::object();
  switch (call.decision) {
    case BudgetDecision::Ok:
      // An Ok decision produces an empty outcome: no metric, no event and no error.
      return {};
    case BudgetDecision::PerCallLimit:
      fields["model"] = call.model;
      fields["estimated_tokens"] = call.estimated_tokens;
      return {"per_call", event_of("per_call", call.scope, std::move(fields)),
              per_call_limit_error(call.estimated_tokens, call.limits.per_call_max_tokens, call.model)};
    case BudgetDecision::SoftLimit:
      fields["cumulative_cost_usd"] = call.totals.cumulative_cost_usd;
      fields["soft_limit_usd"] = call.limits.soft_limit_usd;
      // A soft limit warns but refuses nothing. The error is empty, the event type is "warning",
      // and the metric kind is "soft".
      return {"soft", event_of("warning", call.scope, std::move(fields)), std::nullopt};
    case BudgetDecision::HardLimit:
      fields["cumulative_cost_usd"] = call.totals.cumulative_cost_usd;
      fields["hard_limit_usd"] = call.limits.hard_limit_usd;
      return {"hard", event_of("hard_limit", call.scope, std::move(fields)),
              hard_limit_error(call.limits.hard_limit_usd)};
    case BudgetDecision::WorkerLimit:
      fields["worker"] = worker;
      fields["worker_cost_usd"] = call.totals.worker_cost_usd;
      return {"worker", event_of("worker_limit", call.scope, std::move(fields)),
              worker_limit_error(worker, call.totals.worker_cost_usd)};
    case BudgetDecision::DagLimit:
      fields["dag_id"] = dag_id;
      return {"dag", event_of("dag_limit", call.scope, std::move(fields)), dag_limit_error(dag_id)};
    case BudgetDecision::ChargeFailed:
      // A failed charge records no metric and emits no event; only the internal error is returned.
      return {std::nullopt, std::nullopt, charge_failed_error()};
  }
  // Reached only by a decision value outside the listed cases, which is handled the same way as a
  // failed charge.
  return {std::nullopt, std::nullopt, charge_failed_error()};
}

agent_async::Task<FreshTotals> read_fresh_totals(BudgetTracker tracker, BudgetDecision decision,
                                                 budget_store::BudgetScope scope) {
  FreshTotals totals;
  // Only soft and hard decisions read the cumulative total. Only a worker decision with a worker
  // name reads that worker's total. Every other case returns default totals without touching the
  // store.
  if (decision == BudgetDecision::SoftLimit || decision == BudgetDecision::HardLimit) {
    const auto cumulative = co_await tracker.cumulative_usage();
    totals.cumulative_cost_usd = cumulative.cost_usd;
  }
  if (decision == BudgetDecision::WorkerLimit && scope.worker_name) {
    const auto worker = co_await tracker.worker_usage(*scope.worker_name);
    totals.worker_cost_usd = worker.cost_usd;
  }
  co_return totals;
}

// The outcome is taken by value, so its payload and error can be moved out rather than copied.
std::optional<agent_proto::FrameworkError> report_outcome(BudgetOutcome outcome,
                                                          const observability::MetricsHandle& metrics,
                                                          const observability::TelemetryBus& bus) {
  if (outcome.metric_kind) metrics.record_budget_trip(*outcome.metric_kind);
  if (outcome.event) {
    bus.emit_simple(agent_proto::EventCategory::budget, outcome.event->event_type, std::move(outcome.event->payload));
  }
  return std::move(outcome.error);
}

}  // namespace agent_runtime::budget
