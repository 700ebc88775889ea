/*
 * Builds the FrameworkError for each kind of budget refusal. Each carries its own code, a readable
 * message and a JSON details object holding the numbers or names that tripped the limit.
 * charge_failed_error is different: it reports an InternalError with no details.
 */
#include "agent_runtime/budget/budget_errors.hpp"

#include <string>

#include "agent_runtime/budget_store/budget_store.hpp"

namespace agent_runtime::budget {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

FrameworkError per_call_limit_error(std::uint64_t estimated_tokens, std::uint64_t per_call_max_tokens,
                                    std::string_view model) {
  Json details = Json::object();
  details["estimated_tokens"] = estimated_tokens;
  details["per_call_max_tokens"] = per_call_max_tokens;
  details["model"] = std::string(model);
  // Only the estimate appears in the message; the limit and model go in details. For an estimate
  // of 5000 the message reads "Estimated tokens (5000) exceeds per-call limit".
  return FrameworkError(FrameworkErrorCode::BudgetPerCallLimit,
                        "Estimated tokens (" + std::to_string(estimated_tokens) + ") exceeds per-call limit")
      .with_details(std::move(details));
}

// The details hold only the configured limit, not the cost that reached it.
FrameworkError hard_limit_error(double hard_limit_usd) {
  Json details = Json::object();
  details["hard_limit_usd"] = hard_limit_usd;
  return FrameworkError(FrameworkErrorCode::BudgetHardLimit,
                        "Cumulative cost crossed the hard budget limit; call rejected")
      .with_details(std::move(details));
}

FrameworkError worker_limit_error(std::string_view worker, double worker_cost_usd) {
  Json details = Json::object();
  details["worker"] = std::string(worker);
  details["worker_cost_usd"] = worker_cost_usd;
  return FrameworkError(FrameworkErrorCode::BudgetWorkerLimit, "Worker exceeded its per-worker budget")
      .with_details(std::move(details));
}

FrameworkError dag_limit_error(std::string_view dag_id) {
  Json details = Json::object();
  details["dag_id"] = std::string(dag_id);
  return FrameworkError(FrameworkErrorCode::BudgetDagLimit, "DAG exceeded its per-DAG budget")
      .with_details(std::move(details));
}

FrameworkError charge_failed_error() {
  // Uses the same text that the budget stores log when a charge fails.
  return FrameworkError(FrameworkErrorCode::InternalError, std::string(budget_store::kChargeFailedMessage));
}

}  // namespace agent_runtime::budget
