#include "uds_transport.hpp"

#include <atomic>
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
using test_support::ClientLoop;
using test_support::FakeAction;
using test_support::FakeRuntime;
using test_support::LogRecorder;

constexpr std::uint32_t kLimit = agent_proto::codec::kDefaultMaxMessageBytes;

// Only the encoded length prefix announcing `n` text bytes. Tests append text that is absent,
// wrong or unparsable.
std::string prefix(std::uint32_t n) {
  const auto bytes = agent_proto::codec::encode_length_prefix(n);
  return std::string(bytes.data(), bytes.size());
}

// A Response to `request` whose frame text is exactly `size` bytes: a result text padded to fit.
Envelope response_of_size(const Envelope& request, std::size_t size) {
  // A reply with an empty result text gives the unpadded text size, `bare`. Each added 'x' adds
  // one byte inside the JSON string. For example, with bare = 120 and size = kLimit, the padding
  // is kLimit - 120 characters. `size` must be at least `bare`.
  Envelope envelope = test_support::result_to(request, Json(std::string()));
  const std::size_t bare = test_support::frame_of(envelope).size() - 4;
  return test_support::result_to(request, Json(std::string(size - bare, 'x')));
}

// The limit is inclusive: a text of exactly kLimit bytes must still be read. The atomics are
// written on the fake's connection thread and read by the test afterwards.
TEST(UdsTransportTest, AFrameOfExactlyTheLimitIsRead) {
  ClientLoop loop;
  std::atomic<std::size_t> frame_size{0};
  std::atomic<std::size_t> text_size{0};
  FakeRuntime fake(test_support::acknowledging([&](const Envelope& r) {
    const Envelope reply = response_of_size(r, kLimit);
    frame_size = test_support::frame_of(reply).size();
    text_size = reply.payload["result"].get<std::string>().size();
    return std::vector{FakeAction::send(reply)};
  }));
  auto outcome = loop.run(test_support::requests(fake.socket_path().string(), {"big"}));
  ASSERT_TRUE(outcome && outcome->has_value());
  EXPECT_EQ(frame_size.load(), kLimit + 4U);
  const auto& result = (**outcome)[0];
  ASSERT_TRUE(result.has_value()) << result.error().text();
  ASSERT_TRUE(result->is_string());
  EXPECT_EQ(result->get<std::string>().size(), text_size.load());
}

// An oversized, empty, non-envelope or non-JSON frame must end the reader. Every pending request
// then fails with the same connection-closed error rather than waiting forever.
TEST(UdsTransportTest, AFaultyFrameEndsTheReaderAndEveryWait) {
  struct Case {
    std::string name;
    // Sent in answer to the request; the connection stays open after it.
    std::string bytes;
  };
  const std::vector<Case> cases = {
      // Only the prefix comes: a reader that waited for the announced text would never end.
      {"OneByteAboveTheLimit", prefix(kLimit + 1)},
      {"LengthZero", prefix(0)},
      {"TextThatIsNoEnvelope", prefix(7) + R"({"a":1})"},
      {"TextThatIsNoJson", prefix(3) + "{{{"},
  };
  // One loop serves all cases. Each case gets a fresh FakeRuntime, so its received() holds only
  // that case's envelopes.
  ClientLoop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntime fake(test_support::acknowledging([&](const Envelope&) { return std::vector{FakeAction::bytes(c.bytes)}; }));
    auto outcome = loop.run(test_support::requests(fake.socket_path().string(), {"first", "second"}));
    ASSERT_TRUE(outcome && outcome->has_value());
    for (const auto& result : **outcome) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, FrameworkErrorCode::ProtoCodecError);
      EXPECT_EQ(result.error().message, "Runtime connection closed before response arrived");
    }
    // The second request never reached the runtime's script: only the first was answered.
    EXPECT_LE(fake.received().size(), 3U);
  }
}

TEST(UdsTransportTest, FramesSplitAcrossWritesAndJoinedInOneAreAllRead) {
  ClientLoop loop;
  FakeRuntime fake(test_support::acknowledging([](const Envelope& r) {
    const std::string event = test_support::frame_of(test_support::runtime_envelope(
        agent_proto::Message(agent_proto::EventMsg{agent_proto::EventCategory::agent, "tick", Json(1)}), "e"));
    // The reply is sent in three parts. substr(0, 2) holds two prefix bytes. substr(2, 9) holds
    // bytes 2 to 10: the last two prefix bytes and the first seven text bytes. substr(11) holds
    // the rest. The two events ahead of it must be passed over, not taken as the answer.
    const std::string reply = test_support::frame_of(test_support::result_to(r, Json("whole")));
    // Two events and the reply in one write, the reply's bytes cut inside its prefix and text.
    return std::vector{FakeAction::bytes(event + event + reply.substr(0, 2)), FakeAction::bytes(reply.substr(2, 9)),
                       FakeAction::bytes(reply.substr(11))};
  }));
  auto outcome = loop.run(test_support::requests(fake.socket_path().string(), {"m"}));
  ASSERT_TRUE(outcome && outcome->has_value());
  ASSERT_TRUE((**outcome)[0].has_value());
  EXPECT_EQ(*(**outcome)[0], Json("whole"));
}

// The inner scope destroys the client before the wait. Its end of the socket closing is what the
// fake counts as ended by peer.
TEST(UdsTransportTest, DroppingTheClientEndsTheStreamTowardsTheRuntime) {
  ClientLoop loop;
  FakeRuntime fake(test_support::canned_answers({}));
  {
    auto client = loop.run(RuntimeClient::connect(fake.socket_path().string()));
    ASSERT_TRUE(client && client->has_value());
  }
  EXPECT_TRUE(fake.wait_ended_by_peer(1));
}

agent_async::Task<std::vector<RequestResult>> requests_until_the_writer_is_gone(std::string target) {
  std::vector<RequestResult> results;
  auto client = co_await RuntimeClient::connect(target);
  // A failed connect yields no results, which the test's ASSERT_GE(2) rejects.
  if (!client) co_return results;
  // Each request after the connection is lost hands one more envelope to the writer, whose
  // write then fails; once it has ended, sending fails at once. Bounded, never a sleep.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto result = co_await client->request("m", Json::object());
    // Only this exact message stops the loop. Other failures, such as the first request's
    // connection-closed error, keep it going.
    const bool writer_gone = !result && result.error().message == "Runtime connection closed while sending request";
    results.push_back(std::move(result));
    if (writer_gone) break;
  }
  co_return results;
}

TEST(UdsTransportTest, AFailedWriteIsLoggedOnceAndEndsTheWriter) {
  ClientLoop loop;
  // fresh() empties the recorder before the run, so take_warnings sees only this test's events.
  LogRecorder& logs = LogRecorder::fresh();
  FakeRuntime fake(test_support::acknowledging([](const Envelope&) { return std::vector{FakeAction::close()}; }));
  auto results = loop.run(requests_until_the_writer_is_gone(fake.socket_path().string()));
  ASSERT_TRUE(results.has_value());
  // There must be at least the first request, answered by the close, and the final one that found
  // the writer gone.
  ASSERT_GE(results->size(), 2U);
  const auto& last = results->back();
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().code, FrameworkErrorCode::InternalError);
  EXPECT_EQ(last.error().message, "Runtime connection closed while sending request");

  const auto warnings = logs.take_warnings();
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0].message, "UDS writer failed");
  ASSERT_EQ(warnings[0].fields.size(), 1U);
  EXPECT_EQ(warnings[0].fields[0].first, "error");
  EXPECT_EQ(warnings[0].fields[0].second, "[ProtoCodecError] Failed to write length prefix: Broken pipe");
}

}  // namespace
}  // namespace agent_sdk::client
