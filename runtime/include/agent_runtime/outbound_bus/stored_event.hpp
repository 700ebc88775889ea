#pragma once

// Accepted outbound events as the database keeps them (table "event_bus_events"): the row an
// envelope is stored as, and the envelope a stored row is listed as. An empty idempotency key or
// scope field is stored as no value and read back as the empty text. Pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "agent_proto/time/timestamp.hpp"
#include "agent_proto/types/event_envelope.hpp"
#include "agent_storage/event_bus_events.hpp"

namespace agent_runtime::outbound_bus {

// Nothing for the empty text, otherwise a copy.
[[nodiscard]] std::optional<std::string> empty_to_none(std::string_view text);

// How an event's instant is written in its envelope: RFC 3339 in UTC with "+00:00", and a
// fraction of 3, 6 or 9 digits only when the instant has one.
[[nodiscard]] std::string emitted_at_text(agent_proto::time::Timestamp emitted_at);

// The row of `envelope`, emitted at `emitted_at` (the instant its `emitted_at` text was made
// from), with `payload_text` as its payload: the envelope's payload as compact JSON text.
[[nodiscard]] agent_storage::event_bus_events::CreateEventBusEventRequest event_row(
    const agent_proto::EventEnvelope& envelope, agent_proto::time::Timestamp emitted_at, std::string payload_text);

// The envelope of a stored row, or nothing when its payload is not JSON text. Absent texts
// become empty ones; the instant is written as `emitted_at_text` writes it.
[[nodiscard]] std::optional<agent_proto::EventEnvelope> record_to_envelope(
    const agent_storage::event_bus_events::EventBusEventRecord& record);

}  // namespace agent_runtime::outbound_bus
