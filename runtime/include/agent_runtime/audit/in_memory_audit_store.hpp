#pragma once

// The audit store in process memory: a ring of the most recent entries, oldest first, that drops
// its oldest entry when a new one arrives at capacity. The store the server keeps unless the
// [audit] section selects the database; entries end with the process. One queue behind one
// reader-writer lock: `record` and `prune_before` hold it alone, `list` shares it, and nothing is
// awaited while it is held.
//
// `created_at` is the system clock at microseconds, made strictly increasing: an entry recorded
// in the same microsecond as the one before, or after the clock stepped back, gets the previous
// time plus one microsecond. So the times order the entries as the ring does, and a cursor taken
// from one entry's time skips none recorded after it.

#include <cstddef>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include "agent_runtime/audit/audit_store.hpp"

namespace agent_runtime::audit {

class InMemoryAuditStore final : public AuditStore {
 public:
  // An empty store keeping at most max(capacity, 1) entries.
  explicit InMemoryAuditStore(std::size_t capacity);

  // The operations of `AuditStore`; none waits for anything but the lock, and none fails.
  // `record` gives the entry a new random version-4 UUID, hyphenated and lower-case.
  agent_async::Task<void> record(AuditEntry entry) override;
  agent_async::Task<std::vector<AuditLogRecord>> list(std::string org_id,
                                                      std::optional<agent_proto::time::Timestamp> after,
                                                      std::int64_t limit) override;
  agent_async::Task<std::uint64_t> prune_before(agent_proto::time::Timestamp cutoff) override;

  // The most entries the store keeps.
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

 private:
  // Appends `record` under the write lock, stamping its time.
  void append(AuditLogRecord record);
  // The matching entries under the read lock.
  std::vector<AuditLogRecord> matching(const std::string& org_id,
                                       const std::optional<agent_proto::time::Timestamp>& after,
                                       std::int64_t limit) const;
  // Removes the entries before `cutoff` under the write lock; how many.
  std::uint64_t remove_before(agent_proto::time::Timestamp cutoff);

  std::size_t capacity_;
  mutable std::shared_mutex mutex_;
  std::deque<AuditLogRecord> entries_;
  // The `created_at` of the latest entry recorded, whether or not it is still kept.
  agent_proto::time::Timestamp last_created_at_{};
};

}  // namespace agent_runtime::audit
