/*
 * Builds, converts and serializes the wire envelope whose payload is held as a plain JSON value.
 * make starts a new exchange under a fresh UUID v4 correlation id, and respond reuses the
 * request's id. Both stamp the current time and turn the Message into its kind text and record
 * JSON. to_message goes the other way, using the envelope's type to pick which record the payload
 * decodes into. The Fields table fixes the five keys and their order, and write_json and read_json
 * use that order through the record codec.
 */
#include "agent_proto/message/envelope.hpp"

#include <utility>

#include "agent_proto/encoding/record_impl.hpp"
#include "agent_proto/id/uuid_v4.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/message/message.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "envelope_time.hpp"

namespace agent_proto {

std::string envelope_detail::envelope_time() {
  return time::format_rfc3339(time::now(), time::Fraction::milliseconds, time::UtcMark::z);
}

namespace {

// Each call reads the clock, so two envelopes built from the same message differ in timestamp.
Envelope with_message(std::string correlation_id, std::string_view source, const Message& message) {
  TypeAndPayload converted = message.to_type_and_payload();
  return Envelope{std::move(converted.type), std::move(correlation_id), envelope_detail::envelope_time(),
                  std::string(source), std::move(converted.payload)};
}

}  // namespace

template <>
struct encoding::Fields<Envelope> {
  static constexpr auto value = encoding::record("Envelope",
      encoding::field("type", &Envelope::type),
      encoding::field("correlation_id", &Envelope::correlation_id),
      encoding::field("timestamp", &Envelope::timestamp),
      encoding::field("source", &Envelope::source),
      encoding::field("payload", &Envelope::payload));
};

template struct encoding::RecordCodec<Envelope>;

// A failing id source yields its error and no envelope.
std::expected<Envelope, FrameworkError> Envelope::make(std::string_view source, const Message& message) {
  auto id = id::new_uuid_v4();
  if (!id) return std::unexpected(std::move(id).error());
  return with_message(std::move(*id), source, message);
}

// Only the correlation id is taken from the request; type, timestamp and source are made anew.
Envelope Envelope::respond(const Envelope& request, std::string_view source, const Message& message) {
  return with_message(request.correlation_id, source, message);
}

json::Result<Message> Envelope::to_message() const {
  // A payload that is not an object reads like an empty one.
  static const Json kNoFields = Json::object();
  return encoding::TaggedCodec<Message>::read_named(type, payload.is_object() ? payload : kNoFields);
}

std::string Envelope::describe_conversion_failure(const json::ReadError& error) const {
  // The payload appears only as the length of its dumped text, so its contents never reach this
  // description.
  return "kind=" + json::quote_debug(type) + " correlation_id=" + json::quote_debug(correlation_id) +
         " length=" + std::to_string(json::dump(payload).size()) + " error=" + json::quote_debug(error.text());
}

void Envelope::write_json(std::string& out) const {
  json::TextWriter writer(out);
  encoding::Codec<Envelope>::write(*this, writer);
}

json::Result<Envelope> Envelope::read_json(std::string_view text) { return encoding::from_text<Envelope>(text); }

}  // namespace agent_proto
