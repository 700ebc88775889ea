#pragma once

// The outbound event bus's replay table: which (tenant, event name, idempotency key) triples were
// published recently, so that a publish repeating one within the replay window is dropped as a
// replay. Entries leave by expiry and, once the table is full, oldest first. The table lives in
// memory only and starts empty; the database lookup that survives restarts is the bus's. Not
// synchronised: the bus holds it under its own lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include "agent_proto/time/timestamp.hpp"

namespace agent_runtime::outbound_bus {

// The longest replay window, in hours (seven days): a longer `dedupe_ttl_hours` counts as this.
inline constexpr std::uint64_t kMaxDedupeTtlHours = 168;

// The replay window of a `dedupe_ttl_hours` setting: min(`ttl_hours`, 168) hours. Pure.
[[nodiscard]] std::chrono::hours replay_window(std::uint64_t ttl_hours) noexcept;

// `from` plus `span`, or the last instant a Timestamp holds when the sum would pass it. Pure.
[[nodiscard]] agent_proto::time::Timestamp later_by(agent_proto::time::Timestamp from,
                                                    std::chrono::nanoseconds span) noexcept;

// What a replay repeats: one tenant's event name and idempotency key. Texts compared exactly.
struct ReplayKey {
  std::string tenant_id;
  std::string name;
  std::string idempotency_key;

  friend bool operator==(const ReplayKey&, const ReplayKey&) = default;
};

// Every text takes part, so ("ab", "c", "d") and ("a", "bc", "d") hash apart. Never throws.
struct ReplayKeyHash {
  [[nodiscard]] std::size_t operator()(const ReplayKey& key) const noexcept;
};

class DedupeState {
 public:
  // An empty table holding at most max(`capacity`, 1) entries.
  explicit DedupeState(std::uint64_t capacity);

  // Whether `key` is a replay at `now`: true when it was recorded with an expiry later than
  // `now`, which leaves the table unchanged (a replay does not extend the window). Otherwise it
  // is recorded with the expiry `now` plus `replay_window(ttl_hours)` and the answer is false;
  // first every entry expired at `now` leaves, and, when the table is full, its oldest entry. A
  // window of 0 records an entry that is expired at once, so nothing is ever a replay.
  [[nodiscard]] bool check_and_record(ReplayKey key, agent_proto::time::Timestamp now, std::uint64_t ttl_hours);

  // The number of entries held now.
  [[nodiscard]] std::size_t size() const noexcept { return order_.size(); }

 private:
  struct DedupeEntry {
    ReplayKey key;
    agent_proto::time::Timestamp expires_at;
  };

  // Drops the oldest entry, and its key's expiry unless a later record of the key replaced it.
  void drop_oldest();

  // Insertion order, oldest first.
  std::deque<DedupeEntry> order_;
  // The expiry of each live key: that of the newest entry recorded for it.
  std::unordered_map<ReplayKey, agent_proto::time::Timestamp, ReplayKeyHash> expiries_;
  std::size_t capacity_;
};

}  // namespace agent_runtime::outbound_bus
