#pragma once

// The errors with which the model-call path refuses a call for its budget. Each constructor fixes
// the code, the message and the detail keys; none is retryable. Names are inserted unchanged.

#include <cstdint>
#include <string_view>

#include "agent_proto/error/framework_error.hpp"

namespace agent_runtime::budget {

// BUDGET_PER_CALL_LIMIT "Estimated tokens ({estimated_tokens}) exceeds per-call limit"; details
// {estimated_tokens, model, per_call_max_tokens}.
[[nodiscard]] agent_proto::FrameworkError per_call_limit_error(std::uint64_t estimated_tokens,
                                                               std::uint64_t per_call_max_tokens,
                                                               std::string_view model);

// BUDGET_HARD_LIMIT "Cumulative cost crossed the hard budget limit; call rejected"; details
// {hard_limit_usd}.
[[nodiscard]] agent_proto::FrameworkError hard_limit_error(double hard_limit_usd);

// BUDGET_WORKER_LIMIT "Worker exceeded its per-worker budget"; details {worker, worker_cost_usd}.
[[nodiscard]] agent_proto::FrameworkError worker_limit_error(std::string_view worker, double worker_cost_usd);

// BUDGET_DAG_LIMIT "DAG exceeded its per-DAG budget"; details {dag_id}.
[[nodiscard]] agent_proto::FrameworkError dag_limit_error(std::string_view dag_id);

// INTERNAL_ERROR "budget charge failed, rejecting call"; no details.
[[nodiscard]] agent_proto::FrameworkError charge_failed_error();

}  // namespace agent_runtime::budget
