#pragma once

// `Envelope`: the unit of every exchange on the runtime's connections. Each frame carries one
// envelope: a message's kind text and payload, plus a correlation id that pairs a request with
// its reply, the time the envelope was made, and the sender's name. Envelopes made here follow
// fixed formats (a version-4 UUID, a millisecond UTC timestamp); received envelopes are taken as
// they are, and their kind is checked only when they are turned into a message. Framing is the
// codec's part (codec/frame_codec.hpp); acting on a message belongs to the connection handling.
//
// JSON form: an object with "type", "correlation_id", "timestamp" and "source" (JSON strings)
// and "payload" (any JSON value), written compact in that key order; the payload is a JSON value,
// so every object inside it is written with its keys in ascending byte order.

#include <expected>
#include <string>
#include <string_view>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/json/read_error.hpp"

namespace agent_proto {

struct Message;

struct Envelope {
  std::string type;
  std::string correlation_id;
  std::string timestamp;
  std::string source;
  Json payload;

  // make()
  //
  // Returns a new envelope for `message`: a fresh random version-4 UUID as correlation id, the
  // current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ" (milliseconds truncated), a copy of `source`,
  // and the message's kind text and payload. Fails only when the random source cannot deliver
  // an id (INTERNAL_ERROR, see id::new_uuid_v4); then no envelope is made. The message is only
  // read. Callable from any thread.
  [[nodiscard]] static std::expected<Envelope, FrameworkError> make(std::string_view source, const Message& message);

  // respond()
  //
  // Returns the reply to `request` carrying `message`: the request's correlation id copied
  // unchanged (whatever text it holds), the current UTC time as in make(), a copy of `source`,
  // and the message's kind text and payload. Cannot fail. Neither argument is changed.
  static Envelope respond(const Envelope& request, std::string_view source, const Message& message);

  // to_message()
  //
  // Returns the message this envelope carries. The payload, when it is an object, gives the
  // record's fields (any "type" member in it is ignored: the envelope's type alone decides the
  // kind); any other payload counts as an empty object. Errors, as the JSON reader words them:
  // a type that is no kind text, compared byte for byte ("unknown variant `{}`, expected one of
  // ..."), a missing required field ("missing field `{}`"), a value of the wrong JSON kind or
  // out of its range or enumeration. The envelope is not changed. Needs message.hpp.
  [[nodiscard]] json::Result<Message> to_message() const;

  // describe_conversion_failure()
  //
  // The one text under which a connection reports an envelope that to_message() could not turn
  // into a message: kind={type} correlation_id={correlation_id} length={n} error={message of
  // `error`}, where n is the byte length of the payload's compact JSON text and the three texts
  // are quoted and escaped as json::quote_debug does, so a peer's text cannot break the line.
  // Nothing of the payload itself is shown: a malformed "register" carries a credential. Cannot
  // fail. Pure; `error` is only read.
  std::string describe_conversion_failure(const json::ReadError& error) const;

  // write_json()
  //
  // Appends the envelope's compact JSON text to `out`, keeping what `out` holds. Cannot fail: a
  // float that is not finite is written as null.
  void write_json(std::string& out) const;

  // read_json()
  //
  // Reads one envelope from the complete JSON text `text`: JSON white space around one object
  // (keys in any order, other keys skipped whatever their value) or one array of exactly the
  // five values in key order. Inside the payload a key given twice keeps its last value.
  // Errors carry the reader's description with line and column: not an object or array, a
  // missing key, one of the five keys given twice, a text field that is not a JSON string, bad
  // syntax, nesting deeper than 128, anything but white space after the value. Pure.
  [[nodiscard]] static json::Result<Envelope> read_json(std::string_view text);

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

template <>
struct encoding::Codec<Envelope> : encoding::RecordCodec<Envelope> {};
extern template struct encoding::RecordCodec<Envelope>;

}  // namespace agent_proto
