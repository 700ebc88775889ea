/*
 * Checks that OutgoingEnvelope, a header paired with a Message, writes the same bytes through
 * write_json directly as through to_envelope followed by the envelope's own writer. Each case
 * reads an out-of-order payload with message_from and compares both writings to one expected text.
 * A second test checks that make generates the header fields and that respond keeps a given
 * correlation id.
 */
#include "agent_proto/message/outgoing_envelope.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/message/message.hpp"
#include "support/messages.hpp"
#include "support/uuid_text.hpp"

namespace agent_proto {
namespace {

using test_support::is_uuid_v4_text;
using test_support::message_from;

// An envelope on its way out is written with exactly the bytes of the envelope whose payload is
// the message's JSON value: header keys in their order, payload keys ascending at every depth.
TEST(OutgoingEnvelopeTest, WritesTheBytesOfTheEnvelopeWithThePayloadValue) {
  struct Case {
    std::string_view type;
    std::string_view payload;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"request", R"({"params":{"z":[{"y":1,"b":null}],"a":"\u0001é"},"method":"tool.call","timeout_ms":5})",
       R"({"type":"request","correlation_id":"c-1","timestamp":"t","source":"runtime","payload":)"
       R"({"method":"tool.call","params":{"a":"\u0001é","z":[{"b":null,"y":1}]},"timeout_ms":5}})"},
      {"response", R"({"error":{"message":"m","code":"TOOL_NOT_FOUND","retryable":false,"details":{"b":1,"a":2}}})",
       R"({"type":"response","correlation_id":"c-1","timestamp":"t","source":"runtime","payload":)"
       R"({"error":{"code":"TOOL_NOT_FOUND","details":{"a":2,"b":1},"message":"m","retryable":false}}})"},
      {"event", R"({"category":"dag","event_type":"node_completed","data":{"cost":1.5,"node":"n"}})",
       R"({"type":"event","correlation_id":"c-1","timestamp":"t","source":"runtime","payload":)"
       R"({"category":"dag","data":{"cost":1.5,"node":"n"},"event_type":"node_completed"}})"},
      {"register_ack",
       R"({"handle":"h","runtime_version":"0.1.6","runtime_protocol_version":"0.1","minimum_supported_version":"0.1",)"
       R"("active_extensions":["e"],"available_tools":[],"available_workers":["w"],"available_teams":[]})",
       R"({"type":"register_ack","correlation_id":"c-1","timestamp":"t","source":"runtime","payload":)"
       R"({"active_extensions":["e"],"available_teams":[],"available_tools":[],"available_workers":["w"],"handle":"h",)"
       R"("minimum_supported_version":"0.1","runtime_protocol_version":"0.1","runtime_version":"0.1.6"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto message = message_from(c.type, c.payload);
    ASSERT_TRUE(message.has_value()) << message.error().text();
    // The header fields are given verbatim, so "c-1" and "t" appear unchanged in the expected
    // text.
    const OutgoingEnvelope outgoing{"c-1", "t", "runtime", *message};
    std::string direct;
    outgoing.write_json(direct);
    EXPECT_EQ(direct, c.text);
    std::string through_value;
    // to_envelope first turns the message into a JSON payload value; both routes must agree byte
    // for byte.
    outgoing.to_envelope().write_json(through_value);
    EXPECT_EQ(direct, through_value);
  }
  // A handler's null result is an answer of its own, written as null.
  const OutgoingEnvelope null_result{"c-1", "t", "runtime", Message(ResponseMsg{Json(nullptr), std::nullopt})};
  std::string direct;
  null_result.write_json(direct);
  EXPECT_EQ(direct,
            R"({"type":"response","correlation_id":"c-1","timestamp":"t","source":"runtime","payload":{"result":null}})");
}

TEST(OutgoingEnvelopeTest, MakeAndRespondFillTheHeader) {
  auto made = OutgoingEnvelope::make("runtime", Message(HeartbeatMsg{}));
  ASSERT_TRUE(made.has_value());
  // make generates a version 4 UUID text as the correlation id, and a second call must give a
  // different one.
  EXPECT_TRUE(is_uuid_v4_text(made->correlation_id)) << made->correlation_id;
  EXPECT_EQ(made->source, "runtime");
  // The timestamp must be 24 characters long and end in 'Z'.
  EXPECT_EQ(made->timestamp.size(), 24U);
  EXPECT_EQ(made->timestamp.back(), 'Z');
  auto second = OutgoingEnvelope::make("runtime", Message(HeartbeatMsg{}));
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->correlation_id, made->correlation_id);

  // respond copies the given correlation id as is, with no format check. to_envelope then takes
  // its type from the message kind and keeps the same timestamp.
  const OutgoingEnvelope reply = OutgoingEnvelope::respond("any text", "runtime", Message(ResponseMsg{}));
  EXPECT_EQ(reply.correlation_id, "any text");
  EXPECT_EQ(reply.to_envelope().type, "response");
  EXPECT_EQ(reply.to_envelope().timestamp, reply.timestamp);
}

}  // namespace
}  // namespace agent_proto
