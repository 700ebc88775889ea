/*
 * Converts between in-memory event envelopes and the event_bus_events storage types. event_row
 * flattens an envelope into an insert request and turns empty strings into absent columns.
 * record_to_envelope reverses this and turns absent columns back into empty strings, so an empty
 * and a missing idempotency key or scope field read back the same.
 */
#include "agent_runtime/outbound_bus/stored_event.hpp"

#include <utility>

#include "agent_proto/json/text_reader.hpp"

namespace agent_runtime::outbound_bus {

using agent_proto::EventEnvelope;
using agent_storage::event_bus_events::CreateEventBusEventRequest;
using agent_storage::event_bus_events::EventBusEventRecord;

std::optional<std::string> empty_to_none(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Publishing and reading back both format through here, so the ring and database copies of one
// instant carry the same text.
std::string emitted_at_text(agent_proto::time::Timestamp emitted_at) {
  return agent_proto::time::format_rfc3339(emitted_at, agent_proto::time::Fraction::when_nonzero,
                                           agent_proto::time::UtcMark::plus_zero);
}

// The timestamp and the already-serialized payload come from the caller, not from the envelope's
// text fields.
CreateEventBusEventRequest event_row(const EventEnvelope& envelope, agent_proto::time::Timestamp emitted_at,
                                     std::string payload_text) {
  CreateEventBusEventRequest row;
  row.id = envelope.id;
  row.data.name = envelope.name;
  row.data.tenant_id = envelope.tenant_id;
  row.data.payload = std::move(payload_text);
  row.data.idempotency_key = empty_to_none(envelope.idempotency_key);
  row.data.emitted_at = emitted_at;
  row.data.scope_extension = empty_to_none(envelope.scope.extension_name);
  row.data.scope_worker = empty_to_none(envelope.scope.worker_name);
  row.data.scope_dag = empty_to_none(envelope.scope.dag_id);
  return row;
}

std::optional<EventEnvelope> record_to_envelope(const EventBusEventRecord& record) {
  auto payload = agent_proto::json::parse(record.data.payload);
  // A payload that fails to parse drops the whole record, which is reported as none.
  if (!payload) return std::nullopt;
  EventEnvelope envelope;
  envelope.id = record.id;
  envelope.name = record.data.name;
  envelope.payload = std::move(*payload);
  envelope.tenant_id = record.data.tenant_id;
  envelope.idempotency_key = record.data.idempotency_key.value_or("");
  envelope.emitted_at = emitted_at_text(record.data.emitted_at);
  envelope.scope.extension_name = record.data.scope_extension.value_or("");
  envelope.scope.worker_name = record.data.scope_worker.value_or("");
  envelope.scope.dag_id = record.data.scope_dag.value_or("");
  return envelope;
}

}  // namespace agent_runtime::outbound_bus
