/*
 * Logs one failed audit storage operation at error level under the audit target, with the
 * operation, organisation, RPC method and the storage error's text as fields.
 */
#include "agent_runtime/audit/storage_error_log.hpp"

#include "agent_log/dispatch.hpp"

namespace agent_runtime::audit {

namespace {

constexpr std::string_view kStorageErrorLogTarget = "agent_runtime::audit";

}  // namespace

void log_storage_error(std::string_view operation, std::string_view org_id, std::string_view rpc_method,
                       const agent_storage::error::StorageError& error) {
  agent_log::error(kStorageErrorLogTarget, kStorageFailedMessage,
                   {{"operation", operation}, {"org_id", org_id}, {"rpc_method", rpc_method}, {"error", error.text()}});
}

}  // namespace agent_runtime::audit
