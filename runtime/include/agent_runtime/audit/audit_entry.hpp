#pragma once

// One entry of the audit log: a request the runtime answered, as the request recorder hands it to
// the audit store. The store adds an id and the time it took the entry, which makes it an
// `AuditLogRecord` (one row of the "audit_log" table). Plain values; nothing here checks them.

#include <cstdint>
#include <optional>
#include <string>

#include "agent_storage/audit_log.hpp"

namespace agent_runtime::audit {

struct AuditEntry {
  std::string org_id;                           // the organisation the entry belongs to
  std::optional<std::string> principal_id;      // the caller's identity (its API-key id)
  std::optional<std::string> extension_handle;  // the connection that sent the request
  std::string rpc_method;                       // the method name, as sent
  std::string request_summary;                  // the redacted, bounded parameters
  std::string response_status;                  // "ok", or the CamelCase name of the error code
  std::uint64_t latency_ms = 0;                 // whole milliseconds the handler took

  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};

// What the stores keep and list: the entry's fields (latency as signed 64-bit), `id` (a
// version-4 UUID) and `created_at` (UTC).
using agent_storage::audit_log::AuditLogRecord;

// The latency as a record keeps it: values beyond the signed 64-bit range are kept as its
// maximum (nearly 300 million years). Pure.
[[nodiscard]] std::int64_t stored_latency(std::uint64_t latency_ms) noexcept;

}  // namespace agent_runtime::audit
