#include "agent_runtime/observability/telemetry_bus.hpp"

#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace agent_runtime::observability {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;

// The recent events: a vector reserved once for `limit` records that grows to `limit` and is then
// reused as a circle, `oldest` marking where the next record goes and where reading starts.
struct TelemetryBus::Ring {
  Ring(std::size_t size, std::pmr::memory_resource* memory) : records(memory), limit(size) { records.reserve(size); }

  std::mutex mutex;  // guards the fields below
  std::pmr::vector<TimestampedEvent> records;
  std::size_t oldest = 0;
  const std::size_t limit;
};

TelemetryBus::TelemetryBus(std::shared_ptr<Ring> ring, agent_async::BroadcastSender<TimestampedEvent> sender,
                           std::size_t capacity)
    : ring_(std::move(ring)), sender_(std::move(sender)), capacity_(capacity) {}

std::expected<TelemetryBus, FrameworkError> TelemetryBus::new_with_capacities(std::size_t ring_size,
                                                                             std::size_t broadcast_capacity,
                                                                             std::pmr::memory_resource* memory) {
  std::shared_ptr<Ring> ring;
  try {
    ring = std::make_shared<Ring>(ring_size == 0 ? 1 : ring_size, memory);
  } catch (const std::length_error&) {
  } catch (const std::bad_alloc&) {
  }
  if (!ring) {
    return std::unexpected(FrameworkError(FrameworkErrorCode::InternalError,
                                          "telemetry ring of " + std::to_string(ring_size) +
                                              " events cannot be reserved"));
  }
  auto sender = agent_async::BroadcastSender<TimestampedEvent>::create(broadcast_capacity, memory);
  if (!sender) {
    return std::unexpected(FrameworkError(FrameworkErrorCode::InternalError,
                                          "telemetry broadcast channel of " + std::to_string(broadcast_capacity) +
                                              " events cannot be reserved"));
  }
  return TelemetryBus(std::move(ring), std::move(*sender), ring_size);
}

void TelemetryBus::emit(agent_proto::EventMsg event) const {
  // The clock is read and the ring's copy made before the lock is taken, so the lock covers
  // only a constant-time append or exchange that never allocates.
  const agent_proto::time::Timestamp timestamp = agent_proto::time::now();
  TimestampedEvent stamped{std::move(event), timestamp};
  TimestampedEvent kept = stamped;
  {
    std::lock_guard lock(ring_->mutex);
    if (ring_->records.size() < ring_->limit) {
      ring_->records.push_back(std::move(kept));
    } else {
      std::swap(ring_->records[ring_->oldest], kept);
      ring_->oldest = (ring_->oldest + 1) % ring_->limit;
    }
  }
  // `kept` now holds the record pushed out of the ring, if any; it is freed outside the lock.
  static_cast<void>(sender_.send(std::move(stamped)));
}

void TelemetryBus::emit_simple(agent_proto::EventCategory category, std::string_view event_type,
                               agent_proto::Json data) const {
  emit(agent_proto::EventMsg{category, std::string(event_type), std::move(data)});
}

agent_async::BroadcastReceiver<TimestampedEvent> TelemetryBus::subscribe() const { return sender_.subscribe(); }

std::vector<TimestampedEvent> TelemetryBus::recent() const {
  std::lock_guard lock(ring_->mutex);
  const auto& records = ring_->records;
  std::vector<TimestampedEvent> out;
  out.reserve(records.size());
  out.insert(out.end(), records.begin() + static_cast<std::ptrdiff_t>(ring_->oldest), records.end());
  out.insert(out.end(), records.begin(), records.begin() + static_cast<std::ptrdiff_t>(ring_->oldest));
  return out;
}

}  // namespace agent_runtime::observability
