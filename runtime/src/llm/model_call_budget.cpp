/*
 * Guards model calls with the runtime's budget. check_call_budget runs before a provider is
 * called. It checks the per-call token limit first, then the cumulative check, and stops at the
 * first non-Ok decision. charge_model_call charges the usage a call actually reported.
 * record_model_usage counts the completion and emits an "llm_call" telemetry event.
 * report_decision is shared by both budget paths: it turns a non-Ok decision into a reported
 * outcome and, when that outcome carries an error, into a refusal.
 */
#include "agent_runtime/llm/model_call_budget.hpp"

#include <cmath>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_runtime/budget/budget_outcome.hpp"
#include "agent_runtime/server/runtime_server.hpp"

namespace agent_runtime::llm {

namespace {

using agent_proto::FrameworkError;
using agent_proto::Json;
using budget::BudgetDecision;
using CheckResult = agent_async::Task<std::expected<void, FrameworkError>>;
using SharedServer = std::shared_ptr<const server::RuntimeServer>;

// NaN and infinities have no JSON number form, so they are written as null instead.
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// Reports the table row of `decision` for a call of `model` asking for `requested_tokens`: its
// trip, its event and its error, if any.
CheckResult report_decision(SharedServer server, BudgetDecision decision, std::string model,
                            std::uint64_t requested_tokens, budget_store::BudgetScope scope) {
  // An Ok decision returns at once, without reading totals or reporting anything.
  if (decision == BudgetDecision::Ok) co_return std::expected<void, FrameworkError>{};
  const budget::BudgetTracker& tracker = server->budget();
  // Totals are read fresh only once a decision has tripped, so the report carries the figures
  // current at that moment.
  const budget::FreshTotals totals = co_await budget::read_fresh_totals(tracker, decision, scope);
  const budget::ModelCallBudget call{decision, std::move(scope), tracker.limits(), std::move(model),
                                     requested_tokens, totals};
  // A tripped decision whose outcome yields no error is still reported, and the call then goes
  // ahead as a success.
  auto error = budget::report_outcome(budget::model_call_outcome(call), server->metrics(), server->telemetry());
  if (error) co_return std::unexpected(std::move(*error));
  co_return std::expected<void, FrameworkError>{};
}

}  // namespace

// Details that are absent or not a JSON object are replaced by an empty object, so "scope" can
// always be set; an existing "scope" key is overwritten.
FrameworkError annotate_scope(FrameworkError error, const budget_store::BudgetScope& scope) {
  Json details = error.details && error.details->is_object() ? std::move(*error.details) : Json::object();
  details["scope"] = budget_store::scope_to_json(scope);
  error.details = std::move(details);
  return error;
}

CheckResult check_call_budget(SharedServer server, std::string model, std::uint64_t requested_tokens,
                              budget_store::BudgetScope scope) {
  // The per-call check uses only the requested token count and needs no await; a refusal here
  // skips the cumulative check entirely.
  const BudgetDecision per_call = server->budget().check_per_call(requested_tokens);
  if (per_call != BudgetDecision::Ok) {
    co_return co_await report_decision(server, per_call, std::move(model), requested_tokens, std::move(scope));
  }
  // No provider is called once the cumulative cost has reached the hard limit: a call charged
  // only afterwards would be paid for and then refused.
  const BudgetDecision before = co_await server->budget().check_before_call();
  co_return co_await report_decision(server, before, std::move(model), requested_tokens, std::move(scope));
}

void record_model_usage(const server::RuntimeServer& server, std::string_view model, std::string_view provider,
                        const agent_proto::UsageStats& usage, const budget_store::BudgetScope& scope) {
  server.metrics().record_llm_completion(provider);
  // A model missing from the provider registry gives null here, which selects the "unknown"
  // pricing branch below.
  const agent_proto::ModelDef* priced = server.providers()->get_model(model);
  Json event = Json::object();
  event["model"] = model;
  event["provider"] = provider;
  event["tokens_in"] = usage.tokens_in;
  event["tokens_out"] = usage.tokens_out;
  event["cost_usd"] = finite_or_null(usage.cost_usd);
  event["pricing"] = priced != nullptr ? "static" : "unknown";
  // Unpriced models report rates of 0.0 rather than null, while a priced model's non-finite rate
  // becomes null.
  event["cost_per_1m_input"] = priced != nullptr ? finite_or_null(priced->cost_per_1m_input) : Json(0.0);
  event["cost_per_1m_output"] = priced != nullptr ? finite_or_null(priced->cost_per_1m_output) : Json(0.0);
  event["scope"] = budget_store::scope_to_json(scope);
  server.telemetry().emit_simple(agent_proto::EventCategory::agent, "llm_call", std::move(event));
}

CheckResult charge_model_call(SharedServer server, agent_proto::UsageStats usage, budget_store::BudgetScope scope) {
  const BudgetDecision decision = co_await server->budget().check_and_charge(scope, usage);
  // The actual usage is known only after the call, so the report carries an empty model name and
  // zero requested tokens.
  co_return co_await report_decision(std::move(server), decision, std::string(), 0, std::move(scope));
}

}  // namespace agent_runtime::llm
