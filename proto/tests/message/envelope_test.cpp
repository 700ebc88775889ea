/*
 * Tests the Envelope wrapper: reading it from text with read_json, writing it with write_json,
 * building it with make and respond, converting its payload with to_message, and describing a
 * failed conversion. Reading accepts the five fields in any key order or as a five-element array,
 * and skips unknown keys. It refuses duplicate fields and trailing text, and reports errors with
 * line and column. Writing uses a fixed field order with payload keys sorted. is_envelope_time
 * checks the timestamp shape that make and respond produce.
 */
#include "agent_proto/message/envelope.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/message/message.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "support/frames.hpp"
#include "support/sources.hpp"
#include "support/uuid_text.hpp"

namespace agent_proto {

// Lets gtest print an envelope in its written JSON form when an equality check fails.
[[maybe_unused]] static void PrintTo(const Envelope& envelope, std::ostream* os) {
  std::string text;
  envelope.write_json(text);
  *os << text;
}

namespace {

using test_support::is_uuid_v4_text;
using test_support::nested_arrays;
using test_support::parsed;

// Whether `text` has the shape YYYY-MM-DDTHH:MM:SS.mmmZ and reads as a time.
bool is_envelope_time(std::string_view text) {
  // Each d must be one ASCII digit, and every other character must match exactly, giving 24
  // characters in all.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
  // Checking the length first lets the loop index text at each of the shape's positions.
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool ok = kShape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == kShape[i];
    if (!ok) return false;
  }
  // The shape alone accepts impossible values such as month 99, so the text must also parse as a
  // time.
  return time::parse_rfc3339(text).has_value();
}

TEST(EnvelopeTest, ReadsKeysInAnyOrderAndSkipsOtherKeys) {
  // Envelope's positional order is type, correlation_id, timestamp, source, payload, the same as
  // the array form and the written key order.
  const Envelope expected{"request", "c-1", "t", "runtime", parsed(R"({"method":"m"})")};
  // Whitespace around either form is allowed. Unknown keys are skipped even when their values
  // contain a nested type key.
  const std::vector<std::string_view> texts = {
      R"({"type":"request","correlation_id":"c-1","timestamp":"t","source":"runtime","payload":{"method":"m"}})",
      R"({"payload":{"method":"m"},"source":"runtime","timestamp":"t","correlation_id":"c-1","type":"request"})",
      R"( {"extra":[1,{"type":2}],"type":"request","correlation_id":"c-1","timestamp":"t","source":"runtime",)"
      R"("payload":{"method":"m"},"more":null} )",
      "\t\r\n" R"(["request","c-1","t","runtime",{"method":"m"}])" "\n ",
  };
  for (const auto text : texts) {
    SCOPED_TRACE(text);
    auto envelope = Envelope::read_json(text);
    ASSERT_TRUE(envelope.has_value()) << envelope.error().text();
    EXPECT_EQ(*envelope, expected);
    std::string written;
    envelope->write_json(written);
    // The written key order is the same whatever order the input used.
    EXPECT_EQ(written, R"({"type":"request","correlation_id":"c-1","timestamp":"t","source":"runtime",)"
                       R"("payload":{"method":"m"}})");
  }
}

TEST(EnvelopeTest, PayloadKeysAreWrittenAscendingAtEveryDepth) {
  auto envelope = Envelope::read_json(R"({"type":"event","correlation_id":"c","timestamp":"t","source":"s",)"
                                      R"("payload":{"z":{"y":1,"b":[{"d":1,"c":2}]},"a":0}})");
  ASSERT_TRUE(envelope.has_value()) << envelope.error().text();
  std::string written;
  envelope->write_json(written);
  // Payload keys are sorted in every nested object, including objects inside arrays. The
  // envelope's own keys keep their fixed order.
  EXPECT_EQ(written, R"({"type":"event","correlation_id":"c","timestamp":"t","source":"s",)"
                     R"("payload":{"a":0,"z":{"b":[{"c":2,"d":1}],"y":1}}})");
}

TEST(EnvelopeTest, TakesItsOwnFieldsAsTheyAre) {
  struct Case {
    std::string_view name;
    std::string_view text;
    Envelope expected;
  };
  const std::vector<Case> cases = {
      {"NullPayload", R"({"type":"response","correlation_id":"c","timestamp":"t","source":"s","payload":null})",
       {"response", "c", "t", "s", Json()}},
      {"NumberPayload", R"({"type":"x","correlation_id":"c","timestamp":"t","source":"s","payload":-2.5})",
       {"x", "c", "t", "s", Json(-2.5)}},
      {"ArrayPayload", R"({"type":"x","correlation_id":"c","timestamp":"t","source":"s","payload":[1,"a"]})",
       {"x", "c", "t", "s", parsed(R"([1,"a"])")}},
      {"AnyTexts", R"({"type":"","correlation_id":"not-a-uuid","timestamp":"yesterday","source":"","payload":{}})",
       {"", "not-a-uuid", "yesterday", "", Json::object()}},
      {"RepeatedPayloadKeyKeepsTheLast",
       R"({"type":"x","correlation_id":"c","timestamp":"t","source":"s","payload":{"a":1,"a":{"b":2,"b":3}}})",
       {"x", "c", "t", "s", parsed(R"({"a":{"b":3}})")}},
      {"Unicode", R"({"type":"x","correlation_id":"c","timestamp":"t","source":"caf\u00e9 東京","payload":"🙂"})",
       {"x", "c", "t", "caf\xC3\xA9 東京", Json("🙂")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto envelope = Envelope::read_json(c.text);
    ASSERT_TRUE(envelope.has_value()) << envelope.error().text();
    EXPECT_EQ(*envelope, c.expected);
  }
}

TEST(EnvelopeTest, Refusals) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view error;
  };
  // Each error gives the line and column where reading stopped. With six array values, the first
  // five read and the sixth is trailing text. Nesting 128 arrays inside the envelope object goes
  // one level past the limit.
  const std::vector<Case> cases = {
      {"SourceNotText", R"({"type":"x","correlation_id":"c","timestamp":"t","source":1,"payload":{}})",
       "invalid type: integer `1`, expected a string at line 1 column 59"},
      {"NoPayload", R"({"type":"x","correlation_id":"c","timestamp":"t","source":"s"})",
       "missing field `payload` at line 1 column 62"},
      {"RepeatedType", R"({"type":"x","type":"y","correlation_id":"c","timestamp":"t","source":"s","payload":{}})",
       "duplicate field `type` at line 1 column 18"},
      {"RepeatedPayload", R"({"type":"x","correlation_id":"c","timestamp":"t","source":"s","payload":{},"payload":{}})",
       "duplicate field `payload` at line 1 column 84"},
      {"FourValues", R"(["x","c","t","s"])",
       "invalid length 4, expected struct Envelope with 5 elements at line 1 column 17"},
      {"SixValues", R"(["x","c","t","s",{},1])", "trailing characters at line 1 column 21"},
      {"SecondObject", R"({"type":"x","correlation_id":"c","timestamp":"t","source":"s","payload":{}}{})",
       "trailing characters at line 1 column 76"},
      {"NotAnObject", R"("envelope")",
       "invalid type: string \"envelope\", expected struct Envelope at line 1 column 10"},
      {"TrailingComma", R"({"type":"x",})", "trailing comma at line 1 column 13"},
      {"BadSyntax", R"({"type":x})", "expected value at line 1 column 9"},
      {"Empty", "", "EOF while parsing a value at line 1 column 0"},
      {"Truncated", R"({"type":"x","correlation_id":"c")", "EOF while parsing an object at line 1 column 32"},
      {"PayloadDepth128",
       R"({"type":"x","correlation_id":"c","timestamp":"t","source":"s","payload":)" + nested_arrays(128) + "}",
       "recursion limit exceeded at line 1 column 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto envelope = Envelope::read_json(c.text);
    ASSERT_FALSE(envelope.has_value());
    EXPECT_EQ(envelope.error().text(), c.error);
  }
}

TEST(EnvelopeTest, NestingOf128LevelsReads) {
  // The envelope object is the first level, so its payload may nest 127 more.
  const std::string text =
      R"({"type":"x","correlation_id":"c","timestamp":"t","source":"s","payload":)" + nested_arrays(127) + "}";
  auto envelope = Envelope::read_json(text);
  ASSERT_TRUE(envelope.has_value()) << envelope.error().text();
  std::string written;
  envelope->write_json(written);
  // The output equals the input byte for byte, since the envelope keys are already in written
  // order and the nested arrays hold no keys to sort.
  EXPECT_EQ(written, text);
}

TEST(EnvelopeTest, WriteJsonAppends) {
  const Envelope envelope{"shutdown", "c", "t", "s", parsed(R"({"reason":"r","timeout_ms":1})")};
  // write_json appends to the string's existing content rather than replacing it.
  std::string out = "kept";
  envelope.write_json(out);
  EXPECT_EQ(out, R"(kept{"type":"shutdown","correlation_id":"c","timestamp":"t","source":"s",)"
                 R"("payload":{"reason":"r","timeout_ms":1}})");
}

TEST(EnvelopeTest, MakeGivesAFreshIdTheTimeAndTheMessage) {
  const Message message = ShutdownMsg{"done", 10};
  // make takes type and payload from the message and adds a fresh UUID v4 correlation id and the
  // current time. The source may be a string literal or a std::string.
  auto first = Envelope::make("runtime", message);
  auto second = Envelope::make(std::string("client"), message);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(first->type, "shutdown");
  EXPECT_EQ(json::dump(first->payload), R"({"reason":"done","timeout_ms":10})");
  EXPECT_EQ(first->source, "runtime");
  EXPECT_EQ(second->source, "client");
  EXPECT_TRUE(is_uuid_v4_text(first->correlation_id)) << first->correlation_id;
  EXPECT_TRUE(is_envelope_time(first->timestamp)) << first->timestamp;
  // Two envelopes made in the same millisecond may share a timestamp, never a correlation id.
  EXPECT_NE(first->correlation_id, second->correlation_id);
}

TEST(EnvelopeTest, RespondCopiesTheRequestCorrelationIdOnly) {
  // The request's id is not a UUID and its time is long past. The reply shows that respond copies
  // the id as text without checking it and stamps its own current time.
  const Envelope request{"request", "any text, not a uuid", "1999-01-01T00:00:00.000Z", "client",
                         parsed(R"({"method":"m"})")};
  const Envelope before = request;
  const Envelope reply = Envelope::respond(request, "runtime", ResponseMsg{Json(7), std::nullopt});
  EXPECT_EQ(reply.correlation_id, "any text, not a uuid");
  EXPECT_EQ(reply.type, "response");
  EXPECT_EQ(reply.source, "runtime");
  EXPECT_EQ(json::dump(reply.payload), R"({"result":7})");
  EXPECT_NE(reply.timestamp, request.timestamp);
  EXPECT_TRUE(is_envelope_time(reply.timestamp)) << reply.timestamp;
  // The request is left unchanged by respond.
  EXPECT_EQ(request, before);
}

TEST(EnvelopeTest, ToMessageLeavesTheEnvelopeUnchanged) {
  // The payload holds a type key naming another kind. to_message goes by the envelope's type
  // field, so the result is a shutdown.
  const Envelope envelope{"shutdown", "c", "t", "s", parsed(R"({"reason":"r","type":"heartbeat"})")};
  const Envelope before = envelope;
  auto message = envelope.to_message();
  ASSERT_TRUE(message.has_value()) << message.error().text();
  EXPECT_EQ(message->kind(), MessageKind::Shutdown);
  EXPECT_EQ(envelope, before);
}

TEST(EnvelopeTest, ConversionFailureIsDescribedWithoutThePayload) {
  struct Case {
    std::string_view name;
    Envelope envelope;
    std::string_view description;
  };
  // A description gives kind, correlation id, payload length and the read error, but no payload
  // content, so api keys inside stay out. The payload [] gives length=2. Peer texts are escaped,
  // with newline as \n and quote as \", so the description stays on one line.
  const std::vector<Case> cases = {
      {"RegisterWithoutId",
       {"register", "c-1", "t", "ext",
        parsed(R"({"api_key":"sk-extension-key","version":"1","capabilities":{"orchestrator":)"
               R"({"name":"p","description":"d","api_key":"sk-orchestrator-key"}}})")},
       R"(kind="register" correlation_id="c-1" length=139 error="missing field `id`")"},
      {"RegisterWithABadDeclaration",
       {"register", "c-2", "t", "ext",
        parsed(R"({"id":"ext","version":"1","api_key":"sk-extension-key","capabilities":{"tools":"grep"}})")},
       R"(kind="register" correlation_id="c-2" length=87 error="invalid type: string \"grep\", expected a sequence")"},
      {"PeerTextsAreEscaped",
       {"heart\nbeat", "c\"3", "t", "ext", parsed("[]")},
       R"(kind="heart\nbeat" correlation_id="c\"3" length=2 error="unknown variant `heart\nbeat`, expected one of )"
       R"(`register`, `register_ack`, `heartbeat`, `shutdown`, `capability_update`, `request`, `response`, )"
       R"(`stream_open`, `stream_chunk`, `stream_steer`, `stream_close`, `event`, `dag_submit`, `dag_status`, )"
       R"(`peer_message`, `team_execute`, `team_status`")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = c.envelope.to_message();
    ASSERT_FALSE(message.has_value());
    const std::string description = c.envelope.describe_conversion_failure(message.error());
    EXPECT_EQ(description, c.description);
    // Every api key in these payloads starts with sk-, so finding that text would mean payload
    // content leaked into the description.
    EXPECT_EQ(description.find("sk-"), std::string::npos);
    EXPECT_EQ(description.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace agent_proto
