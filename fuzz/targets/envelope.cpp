// Envelopes and the messages of every kind they carry. An envelope read from the input is
// written and read again (as text and as a frame) to the same envelope; its message, when it has
// one, is written to its payload, which reads back to a message with the same payload, and the
// payload written straight to text is the text of that payload. A payload that is no message gives
// a one-line, valid UTF-8 diagnostic.

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent_proto/codec/frame_codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/message/envelope.hpp"
#include "agent_proto/message/message.hpp"
#include "agent_proto/text/utf8.hpp"
#include "support/fuzz_input.hpp"

namespace {

using agent_proto::Envelope;
using quelmo_fuzz::check;

void check_message(const Envelope& envelope) {
  auto message = envelope.to_message();
  if (!message) {
    const std::string line = envelope.describe_conversion_failure(message.error());
    check(agent_proto::text::is_valid_utf8(line), "conversion failure is valid UTF-8", line);
    check(line.find('\n') == std::string::npos, "conversion failure is one line", line);
    return;
  }
  const auto written = message->to_type_and_payload();
  check(written.type == envelope.type, "message keeps the envelope's kind", written.type);

  std::string text;
  agent_proto::json::TextWriter writer(text, agent_proto::json::Layout::compact, agent_proto::json::KeyOrder::ascending);
  message->write_payload(writer);
  check(text == agent_proto::json::dump(written.payload), "payload written straight is the payload's text", text);

  Envelope again = envelope;
  again.payload = written.payload;
  auto reread = again.to_message();
  check(reread.has_value(), "a written message reads back", reread ? "" : reread.error().text());
  check(reread->to_type_and_payload().payload == written.payload, "a written message reads back the same",
        agent_proto::json::dump(written.payload));
  check(agent_proto::text::is_valid_utf8(message->debug_string()), "debug string is valid UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto envelope = Envelope::read_json(quelmo_fuzz::as_text(data, size));
  if (!envelope) {
    check(agent_proto::text::is_valid_utf8(envelope.error().text()), "read error is valid UTF-8",
          envelope.error().text());
    return 0;
  }
  std::string text;
  envelope->write_json(text);
  check(agent_proto::text::is_valid_utf8(text), "written envelope is valid UTF-8", text);
  auto reread = Envelope::read_json(text);
  check(reread.has_value(), "a written envelope reads back", reread ? text : reread.error().text());
  check(*reread == *envelope, "a written envelope reads back the same", text);

  std::string frame;
  if (agent_proto::codec::encode_to_bytes(*envelope, frame)) {
    auto decoded = agent_proto::codec::decode_from_bytes(frame);
    check(decoded.has_value() && decoded->has_value() && **decoded == *envelope, "a frame decodes to its envelope");
    check(frame.empty(), "decoding takes the whole frame");
  }
  check_message(*envelope);
  return 0;
}
