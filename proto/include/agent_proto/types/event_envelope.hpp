#pragma once

// One event of the outbound event bus, as delivered to the extensions that declared event
// subscribers (`EventEnvelope`), and where it came from (`EventScope`). The bus assigns the
// envelope's `id` and `emitted_at`; validating names, de-duplication, persistence, retries and
// subscriber matching are the bus's. The envelope is written only; the scope is also read, from
// the `scope` of an "event.publish" request.

#include <string>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_proto {

// Each text is empty when not given.
struct EventScope {
  std::string extension_name;
  std::string worker_name;
  std::string dag_id;

  friend bool operator==(const EventScope&, const EventScope&) = default;
};

struct EventEnvelope {
  std::string id;  // "evt-" and a random version-4 UUID
  std::string name;
  Json payload;
  std::string tenant_id;        // empty means none
  std::string idempotency_key;  // empty means none
  std::string emitted_at;       // RFC 3339
  EventScope scope;

  friend bool operator==(const EventEnvelope&, const EventEnvelope&) = default;
};

// Read from an object whose keys are all optional (a missing one is the empty text; a present one
// must be a string, null included) or from an array of up to three texts in declaration order.
// Written with the non-empty texts only, so an empty scope is an empty object.
template <>
struct encoding::Codec<EventScope> : encoding::RecordCodec<EventScope> {};
extern template struct encoding::RecordCodec<EventScope>;

// Written only: every field except an empty `tenant_id` or `idempotency_key`; `payload` whatever
// it holds, null included; `scope` always as an object.
template <>
struct encoding::Codec<EventEnvelope> : encoding::RecordCodec<EventEnvelope, encoding::Access::write_only> {};
extern template struct encoding::RecordCodec<EventEnvelope, encoding::Access::write_only>;

}  // namespace agent_proto
