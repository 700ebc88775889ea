/*
 * Stores audit entries through the storage layer and never passes its failures upward: a failed
 * append, listing or prune is logged through log_storage_error and becomes nothing, an empty list,
 * or zero removed rows. Each method is one awaited storage call, and the store keeps no state
 * beyond the storage pointer it holds.
 */
#include "agent_runtime/audit/db_audit_store.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_runtime/audit/storage_error_log.hpp"

namespace agent_runtime::audit {

DbAuditStore::DbAuditStore(std::shared_ptr<agent_storage::Storage> storage) : storage_(std::move(storage)) {}

agent_async::Task<void> DbAuditStore::record(AuditEntry entry) {
  // org_id and rpc_method are copied before the entry's fields are moved into the request, so the
  // failure log can still name them.
  const std::string org_id = entry.org_id;
  const std::string rpc_method = entry.rpc_method;
  agent_storage::audit_log::AppendAuditLogRequest request{std::move(entry.org_id),
                                                          std::move(entry.principal_id),
                                                          std::move(entry.extension_handle),
                                                          std::move(entry.rpc_method),
                                                          std::move(entry.request_summary),
                                                          std::move(entry.response_status),
                                                          stored_latency(entry.latency_ms)};
  auto appended = co_await storage_->append_audit_log(std::move(request));
  // A failed append is only logged, and the caller of record never sees it.
  if (!appended) log_storage_error("append", org_id, rpc_method, appended.error());
}

agent_async::Task<std::vector<AuditLogRecord>> DbAuditStore::list(std::string org_id,
                                                                  std::optional<agent_proto::time::Timestamp> after,
                                                                  std::int64_t limit) {
  auto listed = co_await storage_->list_audit_log(org_id, after, limit);
  if (!listed) {
    log_storage_error("list", org_id, "-", listed.error());
    co_return std::vector<AuditLogRecord>{};
  }
  co_return std::move(*listed);
}

agent_async::Task<std::uint64_t> DbAuditStore::prune_before(agent_proto::time::Timestamp cutoff) {
  auto pruned = co_await storage_->prune_audit_log_before(cutoff);
  if (!pruned) {
    // Pruning spans every organisation, so the log shows "-" for both the organisation and the
    // method.
    log_storage_error("prune", "-", "-", pruned.error());
    co_return 0;
  }
  co_return *pruned;
}

}  // namespace agent_runtime::audit
