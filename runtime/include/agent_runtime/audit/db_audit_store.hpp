#pragma once

// The audit store in the database: every entry is one row of the "audit_log" table of the shared
// storage, which assigns its id and `created_at`; rows stay until the pruner removes them or
// their organisation is removed. The store keeps no organisation of its own: each entry carries
// one. A failed storage call is logged with `log_storage_error` and answered neutrally: `record`
// drops the entry ("append", the entry's organisation and method), `list` answers an empty list
// ("list", the organisation, "-"), `prune_before` answers 0 ("prune", "-", "-"). Each operation
// awaits one storage call, whose driver work runs on the storage's blocking pool.

#include <memory>

#include "agent_runtime/audit/audit_store.hpp"
#include "agent_storage/storage.hpp"

namespace agent_runtime::audit {

class DbAuditStore final : public AuditStore {
 public:
  // A store over `storage` (non-null, migrated), shared with the rest of the runtime.
  explicit DbAuditStore(std::shared_ptr<agent_storage::Storage> storage);

  // The operations of `AuditStore`, each one storage call: append_audit_log, list_audit_log (a
  // limit below 1 lists nothing) and prune_audit_log_before.
  agent_async::Task<void> record(AuditEntry entry) override;
  agent_async::Task<std::vector<AuditLogRecord>> list(std::string org_id,
                                                      std::optional<agent_proto::time::Timestamp> after,
                                                      std::int64_t limit) override;
  agent_async::Task<std::uint64_t> prune_before(agent_proto::time::Timestamp cutoff) override;

 private:
  std::shared_ptr<agent_storage::Storage> storage_;
};

}  // namespace agent_runtime::audit
