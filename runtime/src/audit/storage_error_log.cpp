#include "agent_runtime/audit/storage_error_log.hpp"

#include <spdlog/spdlog.h>

namespace agent_runtime::audit {

void log_storage_error(std::string_view operation, std::string_view org_id, std::string_view rpc_method,
                       const agent_storage::error::StorageError& error) {
  spdlog::error("{} operation={} org_id={} rpc_method={} error={}", kStorageFailedMessage, operation, org_id,
                rpc_method, error.text());
}

}  // namespace agent_runtime::audit
