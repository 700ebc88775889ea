#pragma once

// The audit log: one appended record per served request, per organisation. Records are never
// changed; they leave by pruning or with their organisation.

#include <cstdint>
#include <optional>
#include <string>

#include "agent_proto/time/timestamp.hpp"

namespace agent_storage::audit_log {

struct AppendAuditLogRequest {
  std::string org_id;
  std::optional<std::string> principal_id;
  std::optional<std::string> extension_handle;
  std::string rpc_method;
  std::string request_summary = "{}";  // JSON text, kept verbatim
  std::string response_status;
  std::int64_t latency_ms = 0;
};

struct AuditLogRecord {
  std::string id;  // a version-4 UUID made by the store
  std::string org_id;
  std::optional<std::string> principal_id;
  std::optional<std::string> extension_handle;
  std::string rpc_method;
  std::string request_summary;
  std::string response_status;
  std::int64_t latency_ms = 0;
  agent_proto::time::Timestamp created_at{};  // stamped by the store

  friend bool operator==(const AuditLogRecord&, const AuditLogRecord&) = default;
};

}  // namespace agent_storage::audit_log
