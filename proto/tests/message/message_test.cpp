#include "agent_proto/message/message.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/codec/frame_codec.hpp"
#include "agent_proto/codec/frame_format.hpp"
#include "agent_proto/json/read_error.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/message/envelope.hpp"
#include "support/messages.hpp"
#include "support/sources.hpp"

namespace agent_proto {

[[maybe_unused]] static void PrintTo(const Message& message, std::ostream* os) {
  *os << encoding::text_of(message.kind()) << " " << test_support::payload_text(message);
}

namespace {

using test_support::message_from;
using test_support::parsed;
using test_support::payload_text;

// One message of every kind the variant holds, with nested objects whose keys are out of order
// and optional fields both present and absent, and the payload each is written as: keys in
// ascending byte order at every depth.
struct Sample {
  Message message;
  std::string_view payload;
};

std::vector<Sample> samples() {
  std::vector<Sample> out;
  out.push_back({RegisterAckMsg{"h-1", "0.1.6", "0.1", "0.1", {"ext-b", "ext-a"}, {"t"}, {}, {"team"}},
                 R"({"active_extensions":["ext-b","ext-a"],"available_teams":["team"],"available_tools":["t"],)"
                 R"("available_workers":[],"handle":"h-1","minimum_supported_version":"0.1",)"
                 R"("runtime_protocol_version":"0.1","runtime_version":"0.1.6"})"});
  out.push_back({HeartbeatMsg{3, LoadInfo{2, 512}}, R"({"load":{"active_tasks":2,"memory_mb":512},"seq":3})"});
  out.push_back({HeartbeatMsg{0, std::nullopt}, R"({"seq":0})"});
  out.push_back({ShutdownMsg{"stopping", 250}, R"({"reason":"stopping","timeout_ms":250})"});
  out.push_back({RequestMsg{"tool.call", parsed(R"({"tool":"grep","args":{"z":1,"a":[{"d":0,"c":1}]}})"), 30000},
                 R"({"method":"tool.call","params":{"args":{"a":[{"c":1,"d":0}],"z":1},"tool":"grep"},)"
                 R"("timeout_ms":30000})"});
  out.push_back({RequestMsg{"runtime.status", Json(), std::nullopt}, R"({"method":"runtime.status","params":null})"});
  out.push_back({ResponseMsg{parsed(R"({"b":2,"a":1})"), std::nullopt}, R"({"result":{"a":1,"b":2}})"});
  out.push_back({ResponseMsg{std::nullopt, FrameworkError(FrameworkErrorCode::WorkerTimeout, "late")},
                 R"({"error":{"code":"WORKER_TIMEOUT","message":"late","retryable":false}})"});
  out.push_back({ResponseMsg{}, "{}"});
  out.push_back({StreamOpenMsg{"s-1", StreamPurpose::dag_events, parsed(R"({"dag_id":"d"})")},
                 R"({"metadata":{"dag_id":"d"},"purpose":"dag_events","stream_id":"s-1"})"});
  out.push_back({StreamChunkMsg{"s-1", 4, parsed(R"({"node":"n","event":"node_started"})"), true},
                 R"({"data":{"event":"node_started","node":"n"},"is_partial":true,"seq":4,"stream_id":"s-1"})"});
  out.push_back({StreamSteerMsg{"s-1", SteerSignal(SteerSignal::Context{parsed(R"({"y":[],"x":{}})")})},
                 R"({"signal":{"data":{"x":{},"y":[]},"kind":"context"},"stream_id":"s-1"})"});
  out.push_back({StreamCloseMsg{"s-1", StreamStatus::completed, parsed(R"({"status":"failed"})"), std::nullopt},
                 R"({"final_data":{"status":"failed"},"status":"completed","stream_id":"s-1"})"});
  out.push_back({StreamCloseMsg{"s-1", StreamStatus::error, std::nullopt,
                                FrameworkError(FrameworkErrorCode::DagTimeout, "run timed out")
                                    .with_details(parsed(R"({"timeout_ms":10,"dag_id":"d"})"))},
                 R"({"error":{"code":"DAG_TIMEOUT","details":{"dag_id":"d","timeout_ms":10},"message":"run timed out",)"
                 R"("retryable":false},"status":"error","stream_id":"s-1"})"});
  out.push_back({EventMsg{EventCategory::webhook, "received", parsed(R"({"name":"gh","body":{"b":1,"a":0}})")},
                 R"({"category":"webhook","data":{"body":{"a":0,"b":1},"name":"gh"},"event_type":"received"})"});
  out.push_back({PeerMsg{"d", "a", "b", parsed(R"({"note":"hi","at":[3,2,1]})")},
                 R"({"dag_id":"d","data":{"at":[3,2,1],"note":"hi"},"from_node":"a","to_node":"b"})"});
  return out;
}

TEST(MessageTest, HoldsTheKindsWhoseRecordsExistInKindOrder) {
  const auto& texts = encoding::Tagged<Message>::texts;
  const std::vector<std::string_view> held(texts.begin(), texts.end());
  const std::vector<std::string_view> expected = {"register_ack", "heartbeat",    "shutdown",     "request",
                                                  "response",     "stream_open",  "stream_chunk", "stream_steer",
                                                  "stream_close", "event",        "peer_message"};
  EXPECT_EQ(held, expected);
}

TEST(MessageTest, ToTypeAndPayloadGivesTheKindTextAndAPayloadWithoutType) {
  for (const auto& [message, payload] : samples()) {
    SCOPED_TRACE(payload);
    const TypeAndPayload converted = message.to_type_and_payload();
    EXPECT_EQ(converted.type, encoding::text_of(message.kind()));
    ASSERT_TRUE(converted.payload.is_object());
    EXPECT_FALSE(converted.payload.contains("type"));
    EXPECT_EQ(json::dump(converted.payload), payload);
  }
}

TEST(MessageTest, EveryKindRoundTripsThroughAFrame) {
  for (const auto& [message, payload] : samples()) {
    SCOPED_TRACE(payload);
    auto envelope = Envelope::make("runtime", message);
    ASSERT_TRUE(envelope.has_value()) << envelope.error().text();
    std::string bytes;
    ASSERT_TRUE(codec::encode_to_bytes(*envelope, bytes).has_value());
    // The envelope's own keys in declaration order; the payload's sorted at every depth.
    const std::string expected_text = R"({"type":")" + std::string(encoding::text_of(message.kind())) +
                                       R"(","correlation_id":")" + envelope->correlation_id + R"(","timestamp":")" +
                                       envelope->timestamp + R"(","source":"runtime","payload":)" +
                                       std::string(payload) + "}";
    EXPECT_EQ(bytes.substr(codec::kLengthPrefixBytes), expected_text);
    auto decoded = codec::decode_from_bytes(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    ASSERT_TRUE(decoded->has_value());
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(**decoded, *envelope);
    auto read = (*decoded)->to_message();
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, message);
  }
}

TEST(MessageTest, EnvelopeTypeAloneDecidesTheKind) {
  auto message = message_from("shutdown", R"({"type":"heartbeat","reason":"r"})");
  ASSERT_TRUE(message.has_value()) << message.error().text();
  EXPECT_EQ(message->kind(), MessageKind::Shutdown);
  EXPECT_EQ(std::get<ShutdownMsg>(*message), (ShutdownMsg{"r", 5000}));
  EXPECT_EQ(payload_text(*message), R"({"reason":"r","timeout_ms":5000})");
}

TEST(MessageTest, UnknownKindTextsFail) {
  const std::string expected_kinds = json::one_of(encoding::Tagged<Message>::texts);
  for (const std::string_view type : {"Register", "", "RESPONSE", "stream-open", " request"}) {
    SCOPED_TRACE(type);
    auto message = message_from(type, R"({"method":"m"})");
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error().text(), "unknown variant `" + std::string(type) + "`, expected " + expected_kinds);
  }
}

TEST(MessageTest, OptionalFieldHoldingNullReadsBackAsAbsent) {
  const Message sent = ResponseMsg{Json(nullptr), std::nullopt};
  EXPECT_EQ(payload_text(sent), R"({"result":null})");
  auto read = message_from("response", payload_text(sent));
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(std::get<ResponseMsg>(*read).result, std::nullopt);
}

TEST(MessageTest, ExtraPayloadKeysAreGoneWhenWrittenAgain) {
  auto message = message_from("stream_open", R"({"stream_id":"s","purpose":"tool_output","extra":{"a":1}})");
  ASSERT_TRUE(message.has_value()) << message.error().text();
  EXPECT_EQ(payload_text(*message), R"({"metadata":null,"purpose":"tool_output","stream_id":"s"})");
}

TEST(MessageTest, NestedValueOfTheWrongKindFails) {
  auto message = message_from("stream_steer", R"({"stream_id":"s","signal":"cancel"})");
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(message.error().text(), "invalid type: string \"cancel\", expected internally tagged enum SteerSignal");
}

}  // namespace
}  // namespace agent_proto
