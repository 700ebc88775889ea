#pragma once

// The telemetry bus: the runtime's in-process record of what happens. Every part of the runtime
// that reports an event (an extension connected or left or sent an event message, a process
// changed state, a schedule fired, a budget check, a session change, a model call, a
// conversation changed, an outbound delivery) hands an `EventMsg` to the bus, which stamps it
// with the current UTC time, keeps it in a bounded ring of recent events and broadcasts it to
// live subscribers. Recording is the whole job: the runtime itself neither reads the ring back
// nor subscribes; `recent` and `subscribe` exist for inspection and tests.

#include <cstddef>
#include <expected>
#include <memory>
#include <memory_resource>
#include <string_view>
#include <vector>

#include "agent_async/broadcast.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/message/request_messages.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_proto/types/event_category.hpp"

namespace agent_runtime::observability {

// An event as the bus keeps and broadcasts it. A plain value: the ring holds its own copy and
// each subscriber receives another.
struct TimestampedEvent {
  agent_proto::EventMsg event;
  // The system clock read when `emit` began, UTC, nanosecond resolution.
  agent_proto::time::Timestamp timestamp;

  friend bool operator==(const TimestampedEvent&, const TimestampedEvent&) = default;
};

// A cheap, copyable handle on one bus; copies share the ring and the broadcast channel, and the
// bus lives as long as its last copy. The runtime server builds one and passes copies by value to
// every component that emits. Every operation may be called from any thread at any time,
// concurrently, and none of them waits for a subscriber.
class TelemetryBus {
 public:
  // A new bus whose ring keeps the last `ring_size` events and whose broadcast channel keeps the
  // last `broadcast_capacity` events for each subscriber that lags; either size 0 behaves as 1.
  // The ring's storage is reserved here, once; it and the channel's slots come from `memory`
  // (the standard allocator unless given; another resource must outlive every copy of the bus).
  // No subscriber exists yet. Fails with INTERNAL_ERROR "telemetry ring of {ring_size} events
  // cannot be reserved" or "telemetry broadcast channel of {broadcast_capacity} events cannot be
  // reserved" when that storage cannot be allocated. Does not block.
  [[nodiscard]] static std::expected<TelemetryBus, agent_proto::FrameworkError> new_with_capacities(
      std::size_t ring_size, std::size_t broadcast_capacity,
      std::pmr::memory_resource* memory = std::pmr::new_delete_resource());

  // Records `event`: reads the clock, then, under the ring's lock and for a constant time only,
  // appends a copy to the ring, first dropping the oldest record when the ring is full; then
  // sends the stamped event on the broadcast channel, where a subscriber that is
  // `broadcast_capacity` events behind loses its oldest. Having no subscriber is not an error.
  // Cannot fail; never suspends or waits for a consumer; blocks only while another emitter
  // holds the ring's lock. Emitters on different threads may leave their events in the ring
  // with timestamps out of order, and broadcast them in another order than the ring's.
  void emit(agent_proto::EventMsg event) const;

  // `emit` of the event {category, event_type (copied), data}.
  void emit_simple(agent_proto::EventCategory category, std::string_view event_type, agent_proto::Json data) const;

  // A new subscriber that receives every event emitted from now on (see agent_async's
  // BroadcastReceiver for waiting, lag reports and the end after the last copy of the bus).
  [[nodiscard]] agent_async::BroadcastReceiver<TimestampedEvent> subscribe() const;

  // A copy of the ring, oldest first. Holds the ring's lock while it copies, so emitters wait
  // that long; meant for inspection, not for the runtime's own paths.
  [[nodiscard]] std::vector<TimestampedEvent> recent() const;

  // The ring size given at construction (0 stays 0 here although the ring keeps one record).
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

 private:
  struct Ring;

  TelemetryBus(std::shared_ptr<Ring> ring, agent_async::BroadcastSender<TimestampedEvent> sender,
               std::size_t capacity);

  std::shared_ptr<Ring> ring_;
  agent_async::BroadcastSender<TimestampedEvent> sender_;
  std::size_t capacity_;
};

}  // namespace agent_runtime::observability
