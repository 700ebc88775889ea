/*
 * Builds the audit entry for one answered request from the server's audit settings and the
 * optional caller, and renders its status as "ok" or as the error code's camel-case name.
 */
#include "agent_runtime/audit/request_entry.hpp"

#include "agent_runtime/audit/params_summary.hpp"

namespace agent_runtime::audit {

std::string response_status(const std::optional<agent_proto::FrameworkErrorCode>& error) {
  if (!error) return "ok";
  return std::string(agent_proto::camel_case_name(*error));
}

std::optional<AuditEntry> request_audit_entry(const RequestAuditSettings& settings,
                                              const std::optional<AuditCaller>& caller,
                                              const AnsweredRequest& request) {
  // Without a default organisation no entry is made at all.
  if (!settings.default_org_id) return std::nullopt;
  AuditEntry entry;
  // The caller's organisation is used only in multi-tenant mode with a known caller; otherwise the
  // default organisation is used.
  entry.org_id = settings.multi_tenant && caller ? caller->org_id : *settings.default_org_id;
  if (caller) entry.principal_id = caller->principal_id;
  entry.extension_handle = request.extension_handle;
  entry.rpc_method = request.rpc_method;
  entry.request_summary = summarize_params(request.params, settings.summary_max_bytes);
  entry.response_status = response_status(request.error);
  entry.latency_ms = request.latency_ms;
  return entry;
}

}  // namespace agent_runtime::audit
