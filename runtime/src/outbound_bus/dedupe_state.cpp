/*
 * Remembers recent replay keys for a TTL window, keeping at most a set number. expiries_ maps each
 * key to its expiry time, and order_ queues the records in insertion order. check_and_record
 * purges expired records from the front of the queue and reports a live key as a duplicate.
 * Otherwise it records the key, evicting the oldest record when full.
 */
#include "agent_runtime/outbound_bus/dedupe_state.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>

namespace agent_runtime::outbound_bus {

using agent_proto::time::Timestamp;

std::chrono::hours replay_window(std::uint64_t ttl_hours) noexcept {
  // The hour count is capped at kMaxDedupeTtlHours before conversion.
  return std::chrono::hours(static_cast<std::chrono::hours::rep>(std::min(ttl_hours, kMaxDedupeTtlHours)));
}

Timestamp later_by(Timestamp from, std::chrono::nanoseconds span) noexcept {
  // Zero or negative spans leave the time unchanged, and a sum past the maximum stays at
  // Timestamp::max().
  if (span.count() <= 0) return from;
  if (span > Timestamp::max() - from) return Timestamp::max();
  return from + span;
}

std::size_t ReplayKeyHash::operator()(const ReplayKey& key) const noexcept {
  const std::hash<std::string> hash;
  std::size_t seed = 0;
  for (const std::string* text : {&key.tenant_id, &key.name, &key.idempotency_key}) {
    // The combination step of boost::hash_combine, so the position of each text counts.
    seed ^= hash(*text) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

// A capacity of 0 becomes 1.
DedupeState::DedupeState(std::uint64_t capacity)
    : capacity_(static_cast<std::size_t>(std::clamp<std::uint64_t>(capacity, 1, SIZE_MAX))) {}

void DedupeState::drop_oldest() {
  const DedupeEntry& oldest = order_.front();
  const auto live = expiries_.find(oldest.key);
  // The map entry is erased only if it belongs to this record. A key recorded again later has a
  // newer expiry, so its stale queue record leaves the live entry alone.
  if (live != expiries_.end() && live->second == oldest.expires_at) expiries_.erase(live);
  order_.pop_front();
}

bool DedupeState::check_and_record(ReplayKey key, Timestamp now, std::uint64_t ttl_hours) {
  while (!order_.empty() && order_.front().expires_at <= now) drop_oldest();
  if (const auto found = expiries_.find(key); found != expiries_.end()) {
    if (now < found->second) return true;
    // Expired, but behind a newer entry that has not expired (the wall clock was set back).
    expiries_.erase(found);
  }
  const Timestamp expires_at = later_by(now, replay_window(ttl_hours));
  // When the store is full, the oldest record is evicted even if it has not expired, so its key
  // can be accepted again early.
  if (order_.size() >= capacity_) drop_oldest();
  expiries_.insert_or_assign(key, expires_at);
  order_.push_back(DedupeEntry{std::move(key), expires_at});
  return false;
}

}  // namespace agent_runtime::outbound_bus
