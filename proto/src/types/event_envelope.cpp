/*
 * Describes EventScope and EventEnvelope to the record encoding. EventScope is instantiated with
 * the type alone and EventEnvelope with Access::write_only.
 */
#include "agent_proto/types/event_envelope.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<EventScope> {
  // All three scope fields are both defaulted and omitted when empty.
  static constexpr auto value = encoding::record("EventScope",
      encoding::field("extension_name", &EventScope::extension_name).defaulted().omit_if_empty(),
      encoding::field("worker_name", &EventScope::worker_name).defaulted().omit_if_empty(),
      encoding::field("dag_id", &EventScope::dag_id).defaulted().omit_if_empty());
};

template <>
struct encoding::Fields<EventEnvelope> {
  // Of the seven envelope fields, only tenant_id and idempotency_key are marked omit_if_empty.
  static constexpr auto value = encoding::record("EventEnvelope",
      encoding::field("id", &EventEnvelope::id),
      encoding::field("name", &EventEnvelope::name),
      encoding::field("payload", &EventEnvelope::payload),
      encoding::field("tenant_id", &EventEnvelope::tenant_id).omit_if_empty(),
      encoding::field("idempotency_key", &EventEnvelope::idempotency_key).omit_if_empty(),
      encoding::field("emitted_at", &EventEnvelope::emitted_at),
      encoding::field("scope", &EventEnvelope::scope));
};

template struct encoding::RecordCodec<EventScope>;
template struct encoding::RecordCodec<EventEnvelope, encoding::Access::write_only>;

}  // namespace agent_proto
