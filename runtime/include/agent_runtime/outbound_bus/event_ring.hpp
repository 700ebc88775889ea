#pragma once

// The outbound event bus's ring of recent events: the accepted events, oldest first, bounded by
// a number of events and by the total length of their payloads written as JSON text, so that a
// ring of large events cannot take the process's memory (10 000 events near the frame limit
// would be 160 GiB). The events are shared, immutable envelopes: the ring and the delivery tasks
// of an event hold the same one. The ring lives in memory only and starts empty. Not
// synchronised: the bus holds it under its own lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "agent_proto/types/event_envelope.hpp"

namespace agent_runtime::outbound_bus {

// The default bound of the payloads a ring holds together: 256 MiB of JSON text.
inline constexpr std::size_t kRingPayloadBytes = std::size_t{256} << 20;

using SharedEnvelope = std::shared_ptr<const agent_proto::EventEnvelope>;

class InMemoryEventRing {
 public:
  // An empty ring of at most max(`capacity`, 1) events whose payloads hold at most
  // `payload_bytes` bytes together.
  explicit InMemoryEventRing(std::uint64_t capacity, std::size_t payload_bytes = kRingPayloadBytes);

  // Appends `envelope` (not null), whose payload is `payload_bytes` long as compact JSON text, at
  // the newest end; then drops the oldest events while the ring holds more than its capacity or
  // their payloads together pass the byte bound. The newest event always stays, also when its
  // payload alone passes the bound.
  void push(SharedEnvelope envelope, std::size_t payload_bytes);

  // The events, oldest first, whose `tenant_id` equals `tenant_id` and whose `name` equals `name`
  // (each filter only when given; texts compared exactly, so a tenant filter "t1" leaves out the
  // events without a tenant), at most `limit` of them counted from the oldest.
  [[nodiscard]] std::vector<SharedEnvelope> list(std::optional<std::string_view> tenant_id,
                                                 std::optional<std::string_view> name, std::uint64_t limit) const;

  // The number of events held now.
  [[nodiscard]] std::size_t size() const noexcept { return events_.size(); }
  // The length of the payloads held now, together.
  [[nodiscard]] std::size_t payload_bytes() const noexcept { return payload_bytes_; }

 private:
  struct Held {
    SharedEnvelope envelope;
    std::size_t payload_bytes;
  };

  std::deque<Held> events_;
  std::size_t capacity_;
  std::size_t payload_bound_;
  std::size_t payload_bytes_ = 0;
};

}  // namespace agent_runtime::outbound_bus
