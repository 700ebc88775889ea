#pragma once

// The measuring and paying steps of a model call, as the completion pipeline and the streamed
// completion run them around a provider call: before the call, the per-call token limit and the
// hard limit already reached; after it, the usage recording (the completion counter and the
// "llm_call" event) and the charge, which may refuse the answer it has paid for. Every budget
// refusal counts its trip, emits its "budget" event with the call's scope and answers its error,
// in that order, through the one table of budget_outcome.hpp. Pricing a usage is the model
// registry's `priced_usage`. Nothing here calls a provider or reserves budget: concurrent calls
// are checked independently and charged afterwards.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/types/usage_stats.hpp"
#include "agent_runtime/budget_store/budget_scope.hpp"

namespace agent_runtime::server {
class RuntimeServer;
}

namespace agent_runtime::llm {

// A copy of `error` whose details name the call's scope: the error's details when they are an
// object, otherwise an empty object (details of another JSON kind are dropped), with "scope" set
// to the scope's JSON form (replacing one already there). Code, message, retryable flag and
// partial output are kept. Pure.
[[nodiscard]] agent_proto::FrameworkError annotate_scope(agent_proto::FrameworkError error,
                                                         const budget_store::BudgetScope& scope);

// The checks before the provider call of `model` that asks for `requested_tokens` in all
// (`requested_tokens` of context_tokens.hpp) under `scope`, in this order:
// - the server tracker's per-call limit (none when 0): more tokens than it allows count a
//   "per_call" trip, emit the budget event "per_call" {"estimated_tokens", "model", "scope"} and
//   fail with BUDGET_PER_CALL_LIMIT "Estimated tokens ({requested}) exceeds per-call limit",
//   details {"estimated_tokens", "model", "per_call_max_tokens"};
// - the cumulative cost already at or above the hard limit: a "hard" trip, the budget event
//   "hard_limit" {"cumulative_cost_usd", "hard_limit_usd", "scope"} and BUDGET_HARD_LIMIT
//   "Cumulative cost crossed the hard budget limit; call rejected", details {"hard_limit_usd"}.
// Success means the provider may be called. Charges nothing; none of the errors is retryable.
// `server` must not be null. Reads the budget store (on the blocking pool for a database).
[[nodiscard]] agent_async::Task<std::expected<void, agent_proto::FrameworkError>> check_call_budget(
    std::shared_ptr<const server::RuntimeServer> server, std::string model, std::uint64_t requested_tokens,
    budget_store::BudgetScope scope);

// Records a completed call of `model` through the provider labelled `provider`, whose `usage`
// is already priced: +1 on "quelmo_llm_completions_total{provider}", then the event "llm_call"
// (category "agent") {"model", "provider", "tokens_in", "tokens_out", "cost_usd", "pricing",
// "cost_per_1m_input", "cost_per_1m_output", "scope"}: "pricing" is "static" with the model's
// prices when the server's provider registry knows the model, otherwise "unknown" with both
// prices 0. A cost or price that is not finite is written as null. Cannot fail; thread-safe;
// waits for nothing.
void record_model_usage(const server::RuntimeServer& server, std::string_view model, std::string_view provider,
                        const agent_proto::UsageStats& usage, const budget_store::BudgetScope& scope);

// Charges `usage` under `scope` to the server's tracker (`check_and_charge`) and acts on its
// decision: success for none crossed and for the soft limit (which counts a "soft" trip and
// emits "warning" {"cumulative_cost_usd", "scope", "soft_limit_usd"}); otherwise the trip, the
// event and the error of the crossed limit: "hard" / "hard_limit" / BUDGET_HARD_LIMIT, "worker"
// / "worker_limit" {"scope", "worker", "worker_cost_usd"} / BUDGET_WORKER_LIMIT "Worker exceeded
// its per-worker budget", "dag" / "dag_limit" {"dag_id", "scope"} / BUDGET_DAG_LIMIT "DAG
// exceeded its per-DAG budget"; a charge the store refuses fails with INTERNAL_ERROR "budget
// charge failed, rejecting call" and no trip or event. The totals the events quote are read
// after the charge, so they may include concurrent charges. The call has been paid for whatever
// the answer. `server` must not be null.
[[nodiscard]] agent_async::Task<std::expected<void, agent_proto::FrameworkError>> charge_model_call(
    std::shared_ptr<const server::RuntimeServer> server, agent_proto::UsageStats usage,
    budget_store::BudgetScope scope);

}  // namespace agent_runtime::llm
