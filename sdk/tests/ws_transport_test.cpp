/*
 * Tests the WebSocket transport of the runtime client: how binary messages from the runtime become
 * envelopes, that text messages are ignored, that a close from the runtime fails the pending
 * request, and that dropping the client sends exactly one close. Each test starts a FakeRuntime
 * with scripted answers and runs requests through ClientLoop. The first test also checks the WARN
 * lines captured by LogRecorder.
 */
#include "ws_transport.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/codec/frame_format.hpp"
#include "agent_sdk/client/runtime_client.hpp"
#include "support/client_loop.hpp"
#include "support/client_requests.hpp"
#include "support/fake_runtime.hpp"
#include "support/log_recorder.hpp"

namespace agent_sdk::client {
namespace {

using agent_proto::Envelope;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::Message;
using test_support::ClientLoop;
using test_support::FakeAction;
using test_support::FakeRuntime;
using test_support::LogRecorder;

// Gives the encoded length prefix as raw bytes, so tests can build frames that claim any length.
std::string length_prefix(std::uint32_t n) {
  const auto bytes = agent_proto::codec::encode_length_prefix(n);
  return std::string(bytes.data(), bytes.size());
}

// Builds a complete runtime frame holding a stream chunk for "s-1". It is appended after a reply
// in the same binary message to show that bytes past the first frame are dropped.
std::string chunk_frame() {
  agent_proto::StreamChunkMsg chunk;
  chunk.stream_id = "s-1";
  chunk.data = Json("stray");
  return test_support::frame_of(test_support::runtime_envelope(Message(std::move(chunk)), "sc"));
}

TEST(WsTransportTest, EachBinaryMessageGivesAtMostItsFirstFrame) {
  struct Case {
    std::string name;
    // The messages sent in answer to the first request; the right reply comes last.
    std::function<std::vector<FakeAction>(const Envelope&)> messages;
    // The WARN lines logged, message and `error` field ("" when the line has none).
    std::vector<std::pair<std::string, std::string>> warnings;
  };
  // Builds the complete frame answering request r with "right". Each case must end up delivering
  // it to the first request.
  const auto reply = [](const Envelope& r) { return test_support::frame_of(test_support::result_to(r, Json("right"))); };
  const std::vector<Case> cases = {
      // A stream chunk would fail the next request if it were delivered.
      {"BytesAfterTheFirstFrameAreDropped",
       [&](const Envelope& r) { return std::vector{FakeAction::bytes(reply(r) + chunk_frame())}; },
       {}},
      {"HalfAFrameIsSkipped",
       [&](const Envelope& r) {
         const std::string whole = reply(r);
         // The first message holds only half the frame and must be skipped with a warning. The
         // second holds the whole frame.
         return std::vector{FakeAction::bytes(whole.substr(0, whole.size() / 2)), FakeAction::bytes(whole)};
       },
       {{"WS binary frame did not hold a complete envelope", ""}}},
      {"ThreeBytesAreNoFrame",
       [&](const Envelope& r) { return std::vector{FakeAction::bytes("\0\0\0"), FakeAction::bytes(reply(r))}; },
       {{"WS binary frame did not hold a complete envelope", ""}}},
      {"ALengthAboveTheLimitIsSkipped",
       [&](const Envelope& r) {
         // The prefix claims a length past the decoder's limit, so the decode fails with the size
         // named in the warning.
         return std::vector{FakeAction::bytes(length_prefix(16777217) + "{}"), FakeAction::bytes(reply(r))};
       },
       {{"WS envelope decode failed", "[ProtoCodecError] Message too large: 16777217 bytes"}}},
      {"TextThatIsNoEnvelopeIsSkipped",
       [&](const Envelope& r) { return std::vector{FakeAction::bytes(length_prefix(2) + "[]"), FakeAction::bytes(reply(r))}; },
       {{"WS envelope decode failed",
         "[ProtoMalformedMessage] Failed to deserialize: invalid length 0, expected struct Envelope with 5 elements "
         "at line 1 column 2"}}},
      {"ATextMessageIsIgnored",
       [&](const Envelope& r) {
         // Drops the 4-byte length prefix and sends the envelope as a text message. If the
         // transport took it, the first request would get "from text" instead of "right".
         const std::string wrong = test_support::frame_of(test_support::result_to(r, Json("from text")));
         return std::vector{FakeAction::text(wrong.substr(4)), FakeAction::bytes(reply(r))};
       },
       {}},
  };
  ClientLoop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts the requests this fake has seen. Only the first gets the case's scripted messages,
    // and the second gets a plain "next" answer showing the connection still works.
    int answered = 0;
    FakeRuntime fake(test_support::acknowledging([&](const Envelope& r) {
      if (++answered == 1) return c.messages(r);
      return std::vector{FakeAction::send(test_support::result_to(r, Json("next")))};
    }));
    // A fresh recorder per case keeps one case's warnings out of the next.
    LogRecorder& logs = LogRecorder::fresh();
    auto outcome = loop.run(test_support::requests(fake.ws_url(), {"first", "second"}));
    ASSERT_TRUE(outcome && outcome->has_value());
    ASSERT_TRUE((**outcome)[0].has_value()) << (**outcome)[0].error().text();
    EXPECT_EQ(*(**outcome)[0], Json("right"));
    ASSERT_TRUE((**outcome)[1].has_value()) << (**outcome)[1].error().text();
    EXPECT_EQ(*(**outcome)[1], Json("next"));
    std::vector<std::pair<std::string, std::string>> warnings;
    for (const auto& warning : logs.take_warnings()) {
      // Keeps the value of the first logged field, which the expected pairs hold as the `error`
      // text, or "" when the line has none.
      warnings.emplace_back(warning.message, warning.fields.empty() ? "" : warning.fields[0].second);
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST(WsTransportTest, ACloseFromTheRuntimeEndsTheReader) {
  ClientLoop loop;
  // The runtime answers the request by closing the connection instead of replying.
  FakeRuntime fake(test_support::acknowledging([](const Envelope&) { return std::vector{FakeAction::close()}; }));
  auto outcome = loop.run(test_support::requests(fake.ws_url(), {"m"}));
  ASSERT_TRUE(outcome && outcome->has_value());
  ASSERT_FALSE((**outcome)[0].has_value());
  // A close with a request still pending must fail that request rather than leave it waiting.
  EXPECT_EQ((**outcome)[0].error().code, FrameworkErrorCode::ProtoCodecError);
  EXPECT_EQ((**outcome)[0].error().message, "Runtime connection closed before response arrived");
}

TEST(WsTransportTest, DroppingTheClientSendsOneClose) {
  ClientLoop loop;
  FakeRuntime fake(test_support::canned_answers({{"m", Json(1)}}));
  {
    // The client is dropped once this scope ends. The fake must then see the peer end the
    // connection, having received exactly one close message.
    auto outcome = loop.run(test_support::requests(fake.ws_url(), {"m"}));
    ASSERT_TRUE(outcome && outcome->has_value());
  }
  ASSERT_TRUE(fake.wait_ended_by_peer(1));
  EXPECT_EQ(fake.close_messages(), 1);
}

}  // namespace
}  // namespace agent_sdk::client
