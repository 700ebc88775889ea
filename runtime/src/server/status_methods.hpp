#pragma once

// The request handlers that report on the runtime as a whole: "runtime.status" (versions,
// uptime, running workflows, the connected extensions, the configured spending limits and what
// was spent) and "budget.query" (the spending counters in total, per worker and per run, with
// the configured limits). They change nothing; the members of one answer are read one after
// another, not from one snapshot. A configured limit that is not a finite number is answered
// as null.

#include <memory>
#include <string>

#include "agent_runtime/registry/extension_entry.hpp"
#include "agent_runtime/server/method_table.hpp"

namespace agent_runtime::server::methods {

// One extension as "runtime.status" lists it: {"handle", "health", "id", "last_heartbeat",
// "missed_heartbeats", "registered_at", "skills_directory" (null when none was declared),
// "team_count", "tool_count", "version", "worker_count"}, the times in RFC 3339 with "+00:00"
// and a fraction only when it is not zero. Never fails.
[[nodiscard]] agent_proto::Json extension_status(const registry::ExtensionEntry& entry);

// {"active_dags", "budget": {"hard_limit_usd", "soft_limit_usd"}, "cumulative_cost_usd",
// "extensions" (in the registry's order), "protocol_version", "runtime_version", "uptime_s"}.
// Never fails.
[[nodiscard]] agent_async::Task<MethodResult> runtime_status(std::shared_ptr<const RuntimeServer> server,
                                                             const agent_proto::Json& params,
                                                             const auth::Principal& caller, const std::string& handle);

// {"cumulative", "hard_limit_usd", "per_call_max_tokens", "per_dag", "per_worker",
// "soft_limit_usd"}, each usage in its JSON form, "per_dag" by run id and "per_worker" by worker
// name. Never fails.
[[nodiscard]] agent_async::Task<MethodResult> budget_query(std::shared_ptr<const RuntimeServer> server,
                                                           const agent_proto::Json& params,
                                                           const auth::Principal& caller, const std::string& handle);

}  // namespace agent_runtime::server::methods
