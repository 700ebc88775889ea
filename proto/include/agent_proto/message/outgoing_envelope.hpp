#pragma once

// `OutgoingEnvelope`: an envelope the runtime sends, holding its message itself rather than the
// message's payload as a JSON value. The frame writer writes the payload straight from the
// message's record (Message::write_payload, keys in ascending byte order), so no JSON value is
// built for an envelope on its way out; the text is byte for byte that of the `Envelope` made
// from the same message with the same header. Received envelopes stay `Envelope`s: their kind
// is only known once their text has been read.

#include <expected>
#include <string>
#include <string_view>

#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/message/envelope.hpp"
#include "agent_proto/message/message.hpp"

namespace agent_proto {

struct OutgoingEnvelope {
  std::string correlation_id;
  std::string timestamp;
  std::string source;
  Message message;

  // make()
  //
  // A new envelope carrying `message`: a fresh random version-4 UUID as correlation id, the
  // current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ" (milliseconds truncated) and a copy of
  // `source`, as Envelope::make gives them. Fails only when the random source cannot deliver an
  // id (INTERNAL_ERROR); then no envelope is made. Callable from any thread.
  [[nodiscard]] static std::expected<OutgoingEnvelope, FrameworkError> make(std::string_view source, Message message);

  // respond()
  //
  // The reply carrying `message` to the envelope whose correlation id is `correlation_id`
  // (taken unchanged, whatever text it holds), with the current time and a copy of `source`.
  // Cannot fail.
  [[nodiscard]] static OutgoingEnvelope respond(std::string correlation_id, std::string_view source, Message message);

  // write_json()
  //
  // Appends the envelope's compact JSON text to `out`, keeping what `out` holds: "type" (the
  // message's kind text), "correlation_id", "timestamp", "source", then "payload" written
  // straight from the record. Cannot fail: a float that is not finite is written as null.
  void write_json(std::string& out) const;

  // to_envelope()
  //
  // The same envelope with its payload as a JSON value, for readers of what was sent.
  [[nodiscard]] Envelope to_envelope() const;
};

}  // namespace agent_proto
