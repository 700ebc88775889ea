/*
 * Keeps an outgoing message as a typed Message rather than converted JSON, so write_json can
 * stream the payload straight from the record into the output text. to_envelope gives the
 * converted Envelope when a JSON payload is needed. make and respond set the correlation id,
 * timestamp and source the same way Envelope's do.
 */
#include "agent_proto/message/outgoing_envelope.hpp"

#include <utility>

#include "agent_proto/encoding/unit_enum.hpp"
#include "agent_proto/id/uuid_v4.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "envelope_time.hpp"

namespace agent_proto {

std::expected<OutgoingEnvelope, FrameworkError> OutgoingEnvelope::make(std::string_view source, Message message) {
  auto id = id::new_uuid_v4();
  if (!id) return std::unexpected(std::move(id).error());
  return OutgoingEnvelope{std::move(*id), envelope_detail::envelope_time(), std::string(source), std::move(message)};
}

OutgoingEnvelope OutgoingEnvelope::respond(std::string correlation_id, std::string_view source, Message message) {
  return OutgoingEnvelope{std::move(correlation_id), envelope_detail::envelope_time(), std::string(source),
                          std::move(message)};
}

void OutgoingEnvelope::write_json(std::string& out) const {
  // The envelope's own keys in their declared order, as Envelope writes them; the payload's
  // keys ascending at every level, as its JSON value would hold them.
  json::TextWriter writer(out, json::Layout::compact, json::KeyOrder::ascending);
  writer.begin_object();
  writer.key("type");
  // The same kind text that to_type_and_payload puts in an Envelope's type.
  writer.string(encoding::text_of(message.kind()));
  writer.key("correlation_id");
  writer.string(correlation_id);
  writer.key("timestamp");
  writer.string(timestamp);
  writer.key("source");
  writer.string(source);
  writer.key("payload");
  // The record's codec writes into this same writer, so key ordering and layout apply to the
  // payload as well.
  message.write_payload(writer);
  writer.end_object();
}

Envelope OutgoingEnvelope::to_envelope() const {
  TypeAndPayload converted = message.to_type_and_payload();
  // The envelope's own strings are copied, since this method is const.
  return Envelope{std::move(converted.type), correlation_id, timestamp, source, std::move(converted.payload)};
}

}  // namespace agent_proto
