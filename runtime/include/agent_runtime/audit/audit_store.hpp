#pragma once

// Where the audit log lives: `InMemoryAuditStore` (a ring of the most recent entries, the
// default) or `DbAuditStore` (rows of the "audit_log" table of the shared storage). The server
// holds one store through a shared handle; its request tasks record an entry after each answered
// request, and its pruner removes entries older than the retention.
//
// No operation reports failure: writing an entry never fails or delays the request it records.
// The database form logs a failure ("audit-log storage operation failed", see
// storage_error_log.hpp) and answers neutrally (nothing, an empty list, 0). Every operation may
// be called from many tasks at once, on any thread; the store must outlive the tasks it returns.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_async/task.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_runtime/audit/audit_entry.hpp"

namespace agent_runtime::audit {

class AuditStore {
 public:
  virtual ~AuditStore() = default;

  // Stores `entry` with a new id and the current time as `created_at`.
  [[nodiscard]] virtual agent_async::Task<void> record(AuditEntry entry) = 0;

  // Organisation `org_id`'s entries created strictly after `after` when given, oldest first, at
  // most `limit` of them (none for a limit below 1).
  [[nodiscard]] virtual agent_async::Task<std::vector<AuditLogRecord>> list(
      std::string org_id, std::optional<agent_proto::time::Timestamp> after, std::int64_t limit) = 0;

  // Removes every entry, of every organisation, created before `cutoff` (one created at the
  // cut-off stays) and answers how many it removed.
  [[nodiscard]] virtual agent_async::Task<std::uint64_t> prune_before(agent_proto::time::Timestamp cutoff) = 0;
};

}  // namespace agent_runtime::audit
