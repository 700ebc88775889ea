#pragma once

// The audit entry of one answered request, as the server's request task builds it after the
// Response is on its way: who asked (the connection principal's id), for which organisation,
// over which connection, which method, the parameter summary, how it ended and how long the
// handler took. Building is pure; the request task then awaits the store's `record`.
//
// The organisation is the caller's own in multi-tenant mode and the server's default
// organisation otherwise. Without a default organisation id nothing is recorded (a started
// server always has one: "single-tenant" without a database, the database's default
// organisation with one).

#include <cstdint>
#include <optional>
#include <string>

#include "agent_proto/error/framework_error_code.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_runtime/audit/audit_entry.hpp"

namespace agent_runtime::audit {

// The principal of the connection that sent the request.
struct AuditCaller {
  std::string principal_id;  // the principal's API-key id ("local-dev" without a key)
  std::string org_id;        // the principal's organisation
};

// What the server knows about recording.
struct RequestAuditSettings {
  bool multi_tenant = false;
  std::optional<std::string> default_org_id;
  std::uint64_t summary_max_bytes = 4096;  // [audit] summary_max_bytes
};

// One answered request.
struct AnsweredRequest {
  std::string extension_handle;  // the connection's handle
  std::string rpc_method;        // as sent, also when the method table does not hold it
  agent_proto::Json params;
  std::optional<agent_proto::FrameworkErrorCode> error;  // none when answered with a result
  std::uint64_t latency_ms = 0;
};

// "ok" without an error, else the error code's CamelCase name ("AuthorizationDenied"). Pure.
[[nodiscard]] std::string response_status(const std::optional<agent_proto::FrameworkErrorCode>& error);

// The entry of `request` sent by `caller` (none when the connection has no principal), or nothing
// when `settings` has no default organisation id. `principal_id` is the caller's id, empty
// without a caller; `org_id` is the caller's organisation in multi-tenant mode and the default
// organisation otherwise (also without a caller); the summary is `summarize_params` of the
// parameters with `summary_max_bytes`. Pure; cannot fail.
[[nodiscard]] std::optional<AuditEntry> request_audit_entry(const RequestAuditSettings& settings,
                                                            const std::optional<AuditCaller>& caller,
                                                            const AnsweredRequest& request);

}  // namespace agent_runtime::audit
