/*
 * Keeps recent envelopes in arrival order, bounded both by count and by the summed payload sizes
 * the caller reports, and filters them for listing.
 */
#include "agent_runtime/outbound_bus/event_ring.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace agent_runtime::outbound_bus {

// A capacity of 0 is raised to 1, and values above SIZE_MAX are clamped so the cast cannot wrap.
InMemoryEventRing::InMemoryEventRing(std::uint64_t capacity, std::size_t payload_bytes)
    : capacity_(static_cast<std::size_t>(std::clamp<std::uint64_t>(capacity, 1, SIZE_MAX))),
      payload_bound_(payload_bytes) {}

void InMemoryEventRing::push(SharedEnvelope envelope, std::size_t payload_bytes) {
  events_.push_back(Held{std::move(envelope), payload_bytes});
  payload_bytes_ += payload_bytes;
  // Evicts oldest first but always keeps the newest, even when its payload alone exceeds the byte
  // bound. Example: with capacity 2, three pushes leave the last two.
  while (events_.size() > 1 && (events_.size() > capacity_ || payload_bytes_ > payload_bound_)) {
    payload_bytes_ -= events_.front().payload_bytes;
    events_.pop_front();
  }
}

std::vector<SharedEnvelope> InMemoryEventRing::list(std::optional<std::string_view> tenant_id,
                                                    std::optional<std::string_view> name, std::uint64_t limit) const {
  std::vector<SharedEnvelope> kept;
  for (const Held& held : events_) {
    if (kept.size() >= limit) break;
    const agent_proto::EventEnvelope& event = *held.envelope;
    if (tenant_id && event.tenant_id != *tenant_id) continue;
    if (name && event.name != *name) continue;
    kept.push_back(held.envelope);
  }
  return kept;
}

}  // namespace agent_runtime::outbound_bus
