/*
 * Tests how InMemoryEventRing evicts old events, one table case at a time. Each case builds a ring
 * from a count capacity and a payload-byte bound, pushes events "e0", "e1", ... with the listed
 * payload lengths, then reads back every kept id and the ring's byte total. The helpers wrap an id
 * in a shared envelope and turn a listing back into ids, so each case only states its inputs and
 * what should survive.
 */
#include "agent_runtime/outbound_bus/event_ring.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::outbound_bus::ring_test {
namespace {

// Only the id is set, because each payload length is passed to push on its own and the envelope
// needs no payload.
SharedEnvelope event(std::string id) {
  auto envelope = std::make_shared<agent_proto::EventEnvelope>();
  envelope->id = std::move(id);
  return envelope;
}

std::vector<std::string> ids_of(const std::vector<SharedEnvelope>& events) {
  std::vector<std::string> ids;
  for (const auto& held : events) ids.push_back(held->id);
  return ids;
}

// No tenant filter, no name filter and the largest limit, so every kept event comes back, in the
// same order as each case's kept vector.
std::vector<std::string> all_ids(const InMemoryEventRing& ring) {
  return ids_of(ring.list(std::nullopt, std::nullopt, std::numeric_limits<std::uint64_t>::max()));
}

// The ring drops its oldest events past its count and past its payload bound, keeping the newest
// always.
TEST(InMemoryEventRingTest, EvictsTheOldestByCountAndByPayloadLength) {
  struct Case {
    std::string name;
    std::uint64_t capacity;
    std::size_t payload_bound;
    std::vector<std::size_t> payloads;  // the events "e0", "e1", ... in this order
    std::vector<std::string> kept;
    std::size_t kept_bytes;
  };
  // Worked examples. ByLength: 30 bytes exceed 25, so e0 goes and 20 remain. ExactlyTheBound keeps
  // 30 of 30, so reaching the bound is allowed. ALargeEventTakesSeveral: 90 + 90 = 180 exceeds
  // 100, so e0, e1 and e2 all go and e3 stays with 90. TheNewestStaysAlone: e1 alone exceeds 50
  // but is still kept.
  const std::vector<Case> cases = {
      {"UnderBoth", 3, 100, {10, 10, 10}, {"e0", "e1", "e2"}, 30},
      {"ByCount", 2, 100, {10, 10, 10}, {"e1", "e2"}, 20},
      {"CapacityZeroKeepsTheLast", 0, 100, {10, 10}, {"e1"}, 10},
      {"ByLength", 10, 25, {10, 10, 10}, {"e1", "e2"}, 20},
      {"ExactlyTheBound", 10, 30, {10, 10, 10}, {"e0", "e1", "e2"}, 30},
      {"ALargeEventTakesSeveral", 10, 100, {30, 30, 30, 90}, {"e3"}, 90},
      {"TheNewestStaysAlone", 10, 50, {10, 80}, {"e1"}, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryEventRing ring(c.capacity, c.payload_bound);
    // Events are pushed in order, so a smaller index always means an older event.
    for (std::size_t i = 0; i < c.payloads.size(); ++i) ring.push(event("e" + std::to_string(i)), c.payloads[i]);
    EXPECT_EQ(all_ids(ring), c.kept);
    EXPECT_EQ(ring.payload_bytes(), c.kept_bytes);
  }
}

}  // namespace
}  // namespace agent_runtime::outbound_bus::ring_test
