#pragma once

// The one log line of a failed audit-log storage operation. The audit store writes it instead of
// reporting the failure, since writing the audit log never fails the request it records.

#include <string_view>

#include "agent_storage/error.hpp"

namespace agent_runtime::audit {

// The message of the line.
inline constexpr std::string_view kStorageFailedMessage = "audit-log storage operation failed";

// Writes the error-level line "audit-log storage operation failed" with the fields operation
// ("append", "list" or "prune"), org_id and rpc_method ("-" where the operation has none) and
// error (the storage error's text form, which never holds a database password nor any value of
// the request). Thread-safe.
void log_storage_error(std::string_view operation, std::string_view org_id, std::string_view rpc_method,
                       const agent_storage::error::StorageError& error);

}  // namespace agent_runtime::audit
