#pragma once

// Events accepted by the outbound event bus, written once and never changed. The payload is
// JSON text that the store neither parses nor checks. Replays are found by (tenant, event
// name, idempotency key) within a time window.

#include <optional>
#include <string>

#include "agent_proto/time/timestamp.hpp"

namespace agent_storage::event_bus_events {

struct EventBusEventData {
  std::string name;
  std::string tenant_id;
  std::string payload;  // JSON text
  std::optional<std::string> idempotency_key;
  agent_proto::time::Timestamp emitted_at{};  // chosen by the caller
  std::optional<std::string> scope_extension;
  std::optional<std::string> scope_worker;
  std::optional<std::string> scope_dag;

  friend bool operator==(const EventBusEventData&, const EventBusEventData&) = default;
};

struct EventBusEventRecord {
  std::string id;  // unique, chosen by the caller
  EventBusEventData data;

  friend bool operator==(const EventBusEventRecord&, const EventBusEventRecord&) = default;
};

using CreateEventBusEventRequest = EventBusEventRecord;

}  // namespace agent_storage::event_bus_events
