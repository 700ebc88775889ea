/*
 * Keeps audit records in a bounded in-process deque guarded by a reader-writer mutex. record
 * builds a record with a fresh UUID and hands it to append, which stamps its creation time and
 * evicts the oldest record when the deque is full. list and prune_before run the synchronous
 * matching and remove_before under shared and exclusive locks. Creation times strictly increase,
 * so each record has a distinct time that the after cursor of list can resume from.
 */
#include "agent_runtime/audit/in_memory_audit_store.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_log/dispatch.hpp"
#include "agent_proto/id/uuid_v4.hpp"

namespace agent_runtime::audit {

using agent_proto::time::Timestamp;

namespace {

constexpr std::string_view kInMemoryAuditLogTarget = "agent_runtime::audit";

}  // namespace

// A capacity of zero is raised to one, so append always keeps at least the newest record.
InMemoryAuditStore::InMemoryAuditStore(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

agent_async::Task<void> InMemoryAuditStore::record(AuditEntry entry) {
  auto id = agent_proto::id::new_uuid_v4();
  if (!id) {
    // The random source has failed; the entry is dropped like a failed database write.
    agent_log::error(kInMemoryAuditLogTarget, "audit-log entry dropped",
                     {{"org_id", entry.org_id}, {"rpc_method", entry.rpc_method}, {"error", id.error().text()}});
    co_return;
  }
  // created_at is left at its default here because append assigns it under the lock.
  AuditLogRecord record{std::move(*id),
                        std::move(entry.org_id),
                        std::move(entry.principal_id),
                        std::move(entry.extension_handle),
                        std::move(entry.rpc_method),
                        std::move(entry.request_summary),
                        std::move(entry.response_status),
                        stored_latency(entry.latency_ms),
                        Timestamp{}};
  append(std::move(record));
}

void InMemoryAuditStore::append(AuditLogRecord record) {
  const Timestamp now = std::chrono::floor<std::chrono::microseconds>(agent_proto::time::now());
  std::unique_lock lock(mutex_);
  // Times are floored to microseconds and forced to strictly increase: when two records land in
  // the same microsecond, or the clock steps back, the later one gets the previous time plus 1µs.
  // For example, last at t+5µs with now floored to t+5µs gives t+6µs.
  record.created_at = std::max(now, last_created_at_ + std::chrono::microseconds(1));
  last_created_at_ = record.created_at;
  // When the deque is full, the oldest record is dropped before the new one is appended, so the
  // size never exceeds capacity_.
  if (entries_.size() >= capacity_) entries_.pop_front();
  entries_.push_back(std::move(record));
}

agent_async::Task<std::vector<AuditLogRecord>> InMemoryAuditStore::list(std::string org_id,
                                                                        std::optional<Timestamp> after,
                                                                        std::int64_t limit) {
  co_return matching(org_id, after, limit);
}

std::vector<AuditLogRecord> InMemoryAuditStore::matching(const std::string& org_id,
                                                         const std::optional<Timestamp>& after,
                                                         std::int64_t limit) const {
  std::vector<AuditLogRecord> found;
  if (limit < 1) return found;
  std::shared_lock lock(mutex_);
  for (const auto& entry : entries_) {
    // The limit is checked before each copy, so at most limit records are returned, taken oldest
    // first.
    if (static_cast<std::int64_t>(found.size()) >= limit) break;
    if (entry.org_id != org_id) continue;
    if (after && entry.created_at <= *after) continue;
    found.push_back(entry);
  }
  return found;
}

agent_async::Task<std::uint64_t> InMemoryAuditStore::prune_before(Timestamp cutoff) {
  co_return remove_before(cutoff);
}

std::uint64_t InMemoryAuditStore::remove_before(Timestamp cutoff) {
  std::unique_lock lock(mutex_);
  const auto kept = std::remove_if(entries_.begin(), entries_.end(),
                                   [cutoff](const AuditLogRecord& entry) { return entry.created_at < cutoff; });
  const auto removed = static_cast<std::uint64_t>(entries_.end() - kept);
  entries_.erase(kept, entries_.end());
  return removed;
}

}  // namespace agent_runtime::audit
