#include "agent_runtime/router/connection_outbox.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent_async/log_completion.hpp"
#include "agent_proto/codec/frame_codec.hpp"
#include "agent_proto/codec/large_frame.hpp"
#include "agent_proto/message/message.hpp"
#include "support/connection_tasks.hpp"
#include "support/fake_extension.hpp"
#include "support/held_pool.hpp"
#include "support/size_limit.hpp"

namespace agent_runtime::router {
namespace {

namespace asio = boost::asio;
using agent_proto::Envelope;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::Message;
using agent_proto::OutgoingEnvelope;
using agent_proto::ResponseMsg;
using test_support::HeldPool;
using test_support::run_until_done;

OutgoingEnvelope response_of(std::string correlation_id, Json result) {
  return OutgoingEnvelope::respond(std::move(correlation_id), "runtime",
                                   Message(ResponseMsg{std::move(result), std::nullopt}));
}

OutgoingEnvelope event_of(Json data) {
  auto envelope = OutgoingEnvelope::make("runtime", Message(agent_proto::EventMsg{{}, "tick", std::move(data)}));
  EXPECT_TRUE(envelope.has_value());
  return std::move(*envelope);
}

// The JSON text length of `envelope`'s frame.
std::size_t text_bytes(const OutgoingEnvelope& envelope) {
  std::string frame;
  return agent_proto::codec::append_frame(envelope, frame);
}

// A response to "c-1" whose frame text is exactly `bytes` long (a string result padded to it).
OutgoingEnvelope response_of_text_size(std::size_t bytes) {
  const std::size_t bare = text_bytes(response_of("c-1", Json("")));
  EXPECT_GE(bytes, bare);
  return response_of("c-1", Json(std::string(bytes - bare, 'x')));
}

// What the writer would take now, decoded.
std::vector<Envelope> take_all(ConnectionOutbox& outbox) {
  asio::io_context io;
  if (outbox.queued_bytes() == 0) return {};
  auto batch = run_until_done(io, test_support::next_envelopes(outbox));
  if (!batch || !*batch) return {};
  return std::move(**batch);
}

// A Response one byte over the frame-size limit is answered by an error Response under the same
// correlation id, naming the size and the limit, and the outbox stays open: the next answer goes
// out as usual. A Response exactly at the limit goes out whole.
TEST(ConnectionOutboxTest, AResponseOverTheFrameLimitBecomesAnErrorResponse) {
  const agent_proto::test_support::ScopedSizeLimit limit(4096);
  ConnectionOutbox outbox("h-1", ConnectionOutbox::default_byte_limit());

  ASSERT_TRUE(outbox.send(response_of_text_size(4096)).has_value());
  std::vector<Envelope> got = take_all(outbox);
  ASSERT_EQ(got.size(), 1U);
  EXPECT_TRUE(got[0].payload.contains("result"));

  ASSERT_TRUE(outbox.send(response_of_text_size(4097)).has_value());
  ASSERT_TRUE(outbox.send(response_of("c-2", Json{{"ok", true}})).has_value());
  got = take_all(outbox);
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].type, "response");
  EXPECT_EQ(got[0].correlation_id, "c-1");
  auto message = got[0].to_message();
  ASSERT_TRUE(message.has_value());
  const auto& error = std::get<ResponseMsg>(*message).error;
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, FrameworkErrorCode::ProtoCodecError);
  EXPECT_EQ(error->message, "Message too large: 4097 bytes (max 4096)");
  EXPECT_EQ(error->details, (Json{{"limit", 4096}, {"size", 4097}}));
  EXPECT_EQ(got[1].correlation_id, "c-2");
  EXPECT_FALSE(outbox.is_closed());
}

// Any other envelope over the limit is refused with the codec's error and queues nothing.
TEST(ConnectionOutboxTest, AnEventOverTheFrameLimitIsRefused) {
  const agent_proto::test_support::ScopedSizeLimit limit(1024);
  ConnectionOutbox outbox("h-1", ConnectionOutbox::default_byte_limit());
  const OutgoingEnvelope big = event_of(Json(std::string(2000, 'y')));
  auto sent = outbox.send(big);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, SendRefusal::Kind::too_large);
  ASSERT_TRUE(sent.error().error.has_value());
  EXPECT_EQ(sent.error().error->message, "Message too large: " + std::to_string(text_bytes(big)) + " bytes");
  EXPECT_EQ(outbox.queued_bytes(), 0U);
  EXPECT_FALSE(outbox.is_closed());
}

// A peer that does not take what is queued is given up once its outbox would pass the bound: the
// closer runs once, what was queued is dropped, and every later send fails at once. An empty
// outbox takes a frame larger than its bound.
TEST(ConnectionOutboxTest, ASlowConsumerIsGivenUpInsteadOfWaitedFor) {
  const OutgoingEnvelope event = event_of(Json(std::string(100, 'z')));
  const std::size_t frame = 4 + text_bytes(event);
  ConnectionOutbox outbox("h-slow", 3 * frame);
  int closed = 0;
  outbox.set_closer([&closed] { ++closed; });

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(outbox.send(event).has_value()) << i;
  EXPECT_EQ(outbox.queued_bytes(), 3 * frame);
  auto fourth = outbox.send(event);
  ASSERT_FALSE(fourth.has_value());
  EXPECT_EQ(fourth.error().kind, SendRefusal::Kind::closed);
  EXPECT_TRUE(outbox.was_given_up());
  EXPECT_EQ(outbox.queued_bytes(), 0U);
  EXPECT_FALSE(outbox.send(event).has_value());
  EXPECT_EQ(closed, 1);

  asio::io_context io;
  std::string frames;
  const auto taken = run_until_done(io, outbox.take(frames));
  EXPECT_EQ(taken, std::optional<bool>(false));

  ConnectionOutbox tiny("h-tiny", 1);
  EXPECT_TRUE(tiny.send(event).has_value());
  EXPECT_EQ(tiny.queued_bytes(), frame);
}

// The writer waits for frames, takes everything queued in one batch in order, and after a close
// takes what is left before it learns that the outbox has ended.
TEST(ConnectionOutboxTest, TheWriterTakesBatchesInOrderAndWhatIsLeftAfterAClose) {
  asio::io_context io;
  auto outbox = std::make_shared<ConnectionOutbox>("h-1", ConnectionOutbox::default_byte_limit());
  auto batches = std::make_shared<std::vector<std::vector<Envelope>>>();
  const auto writer = [](std::shared_ptr<ConnectionOutbox> box,
                         std::shared_ptr<std::vector<std::vector<Envelope>>> seen) -> agent_async::Task<bool> {
    for (;;) {
      auto batch = co_await test_support::next_envelopes(*box);
      if (!batch) co_return true;
      seen->push_back(std::move(*batch));
    }
  };
  std::optional<bool> ended;
  asio::co_spawn(io, writer(outbox, batches), [&ended](std::exception_ptr, bool value) { ended = value; });
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(batches->empty());

  ASSERT_TRUE(outbox->send(response_of("a", Json(1))).has_value());
  ASSERT_TRUE(outbox->send(response_of("b", Json(2))).has_value());
  io.run_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(outbox->send(response_of("c", Json(3))).has_value());
  outbox->close();
  EXPECT_FALSE(outbox->send(response_of("d", Json(4))).has_value());
  io.run_for(std::chrono::milliseconds(50));

  ASSERT_EQ(ended, std::optional<bool>(true));
  ASSERT_EQ(batches->size(), 2U);
  ASSERT_EQ((*batches)[0].size(), 2U);
  EXPECT_EQ((*batches)[0][0].correlation_id, "a");
  EXPECT_EQ((*batches)[0][1].correlation_id, "b");
  ASSERT_EQ((*batches)[1].size(), 1U);
  EXPECT_EQ((*batches)[1][0].correlation_id, "c");
  EXPECT_FALSE(outbox->was_given_up());
}

// The bytes a direct write has been handed, as the peer reads them, and how much of each call
// the socket takes.
struct SocketStandIn {
  std::string written;
  std::vector<std::size_t> takes;  // per call; all of it once these run out
  std::size_t calls = 0;

  ConnectionOutbox::DirectWrite writer() {
    return [this](std::string_view bytes) {
      const std::size_t take = calls < takes.size() ? std::min(takes[calls], bytes.size()) : bytes.size();
      ++calls;
      written.append(bytes.substr(0, take));
      return take;
    };
  }
};

std::vector<std::string> correlation_ids(std::string bytes) {
  std::vector<std::string> ids;
  for (;;) {
    auto decoded = agent_proto::codec::decode_from_bytes(bytes);
    if (!decoded || !*decoded) return ids;
    ids.push_back((**decoded).correlation_id);
  }
}

// A send to an outbox with nothing queued and an idle writer goes to the socket at once; what
// the socket does not take is queued and follows, and while anything is queued or the writer
// holds a batch, sends queue behind it instead of overtaking it. The peer sees every frame
// whole and in order.
TEST(ConnectionOutboxTest, ASendWritesAtOnceOnlyWhenNothingIsAheadOfIt) {
  asio::io_context io;
  auto outbox = std::make_shared<ConnectionOutbox>("h-1", ConnectionOutbox::default_byte_limit());
  SocketStandIn socket;
  socket.takes = {std::string::npos, 10, std::string::npos, 0};
  outbox->set_direct_write(socket.writer());

  ASSERT_TRUE(outbox->send(response_of("a", Json(1))).has_value());
  EXPECT_EQ(outbox->queued_bytes(), 0U);
  ASSERT_TRUE(outbox->send(response_of("b", Json(2))).has_value());
  EXPECT_GT(outbox->queued_bytes(), 0U);
  ASSERT_TRUE(outbox->send(response_of("c", Json(3))).has_value());
  EXPECT_EQ(socket.calls, 2U);

  std::string rest;
  auto taken = run_until_done(io, outbox->take(rest));
  ASSERT_EQ(taken, std::optional<bool>(true));
  // The writer holds "b"'s rest and "c": "d" waits behind them though nothing is queued.
  ASSERT_TRUE(outbox->send(response_of("d", Json(4))).has_value());
  EXPECT_EQ(socket.calls, 2U);
  socket.written += rest;

  // The writer comes back for more: it takes "d"; coming back again, it finds nothing and waits,
  // idle, so "e" is written at once, and a send the socket refuses wholly is queued for it.
  rest.clear();
  taken = run_until_done(io, outbox->take(rest));
  ASSERT_EQ(taken, std::optional<bool>(true));
  socket.written += rest;
  rest.clear();
  std::optional<bool> last;
  asio::co_spawn(io, outbox->take(rest), [&last](std::exception_ptr, bool value) { last = value; });
  io.run_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(last.has_value());
  ASSERT_TRUE(outbox->send(response_of("e", Json(5))).has_value());
  EXPECT_EQ(socket.calls, 3U);
  io.run_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(last.has_value());
  ASSERT_TRUE(outbox->send(response_of("f", Json(6))).has_value());
  io.run_for(std::chrono::milliseconds(10));
  ASSERT_EQ(last, std::optional<bool>(true));
  socket.written += rest;

  EXPECT_EQ(correlation_ids(socket.written), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

// The outcome of `take`, started on `io` now and run for as long as `io` has something to do at
// once; none while the writer would still wait.
struct PendingTake {
  PendingTake(asio::io_context& io, ConnectionOutbox& outbox) : io_(io) {
    asio::co_spawn(io, outbox.take(frames), [this](std::exception_ptr, bool value) { taken = value; });
    io.restart();
    io.poll();
  }
  // Runs `io` until the take has ended, within a bound; its outcome.
  std::optional<bool> wait() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!taken && std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(100));
    }
    return taken;
  }

  asio::io_context& io_;
  std::string frames;
  std::optional<bool> taken;
};

OutgoingEnvelope request_of(Json params) {
  auto envelope =
      OutgoingEnvelope::make("runtime", Message(agent_proto::RequestMsg{"worker.dispatch", std::move(params), {}}));
  EXPECT_TRUE(envelope.has_value());
  return std::move(*envelope);
}

// With an encoding pool, a large answer is encoded there: its send returns at once and writes
// nothing, and an answer sent after it, encoded at once, is neither written nor handed to the
// writer before it. Once the pool has encoded it, the writer takes both, in the order of the
// sends, the large one whole.
TEST(ConnectionOutboxTest, ALargeAnswerIsEncodedOnThePoolAndWhatFollowsWaitsForIt) {
  HeldPool held;
  asio::io_context io;
  ConnectionOutbox outbox("h-1", ConnectionOutbox::default_byte_limit());
  SocketStandIn socket;
  outbox.set_direct_write(socket.writer());
  outbox.set_encoding_pool(held.pool());
  const Json large(std::string(agent_proto::codec::kLargeFrameBytes, 'l'));

  ASSERT_TRUE(outbox.send(response_of("large", large)).has_value());
  ASSERT_TRUE(outbox.send(response_of("small", Json(1))).has_value());
  EXPECT_EQ(socket.calls, 0U);
  EXPECT_EQ(outbox.queued_bytes(), 4 + text_bytes(response_of("small", Json(1))));
  PendingTake take(io, outbox);
  EXPECT_FALSE(take.taken.has_value());

  held.release();
  ASSERT_EQ(take.wait(), std::optional<bool>(true));
  EXPECT_EQ(socket.calls, 0U);
  std::string frames = take.frames;
  EXPECT_EQ(correlation_ids(frames), (std::vector<std::string>{"large", "small"}));
  auto first = agent_proto::codec::decode_from_bytes(frames);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((**first).payload, Json({{"result", large}}));
  EXPECT_EQ(outbox.queued_bytes(), 0U);

  // Small answers still go to the socket at once, once nothing is ahead of them.
  PendingTake idle(io, outbox);
  ASSERT_TRUE(outbox.send(response_of("after", Json(2))).has_value());
  EXPECT_EQ(socket.calls, 1U);
  EXPECT_EQ(correlation_ids(socket.written), (std::vector<std::string>{"after"}));
}

// A large envelope that proves over the frame-size limit once encoded on the pool ends as it
// would have at its send: a response is answered by the error Response in its place, a request is
// dropped and its sender is told through its callback, with the codec's error. Either way the
// frames sent after it still go out, in order.
TEST(ConnectionOutboxTest, ALargeEnvelopeOverTheLimitEndsAsAtItsSend) {
  const std::uint32_t limit = agent_proto::codec::kLargeFrameBytes + 1024;
  const agent_proto::test_support::ScopedSizeLimit scoped(limit);
  const Json over(std::string(limit, 'o'));
  struct Case {
    std::string_view name;
    OutgoingEnvelope envelope;
    // The ids the writer takes.
    std::vector<std::string> taken;
    // The refusal the sender is told of; none when it is told nothing.
    std::optional<std::string> refusal;
  };
  const OutgoingEnvelope request = request_of(over);
  const std::vector<Case> cases = {
      {"Response", response_of("over", over), {"over", "next"}, std::nullopt},
      {"Request", request, {"next"}, "Message too large: " + std::to_string(text_bytes(request)) + " bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldPool held;
    asio::io_context io;
    ConnectionOutbox outbox("h-1", ConnectionOutbox::default_byte_limit());
    outbox.set_encoding_pool(held.pool());
    std::promise<agent_proto::FrameworkError> refused;
    auto told = refused.get_future();
    OutgoingEnvelope envelope = c.envelope;
    ASSERT_TRUE(outbox.send(std::move(envelope), [&refused](agent_proto::FrameworkError error) {
                  refused.set_value(std::move(error));
                }).has_value());
    ASSERT_TRUE(outbox.send(response_of("next", Json(1))).has_value());
    held.finish();

    PendingTake take(io, outbox);
    ASSERT_EQ(take.wait(), std::optional<bool>(true));
    EXPECT_EQ(correlation_ids(take.frames), c.taken);
    if (c.refusal) {
      ASSERT_EQ(told.wait_for(std::chrono::seconds(0)), std::future_status::ready);
      const agent_proto::FrameworkError error = told.get();
      EXPECT_EQ(error.code, FrameworkErrorCode::ProtoCodecError);
      EXPECT_EQ(error.message, *c.refusal);
    } else {
      auto answer = agent_proto::codec::decode_from_bytes(take.frames);
      ASSERT_TRUE(answer.has_value() && answer->has_value());
      const auto message = (**answer).to_message();
      ASSERT_TRUE(message.has_value());
      const auto& error = std::get<ResponseMsg>(*message).error;
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->code, FrameworkErrorCode::ProtoCodecError);
      EXPECT_EQ(error->message, "Message too large: " + std::to_string(text_bytes(c.envelope)) + " bytes (max " +
                                    std::to_string(limit) + ")");
      EXPECT_EQ(told.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }
  }
}

// A frame encoded on the pool counts against the outbox's bound as a sent one does: one that
// would pass it gives the connection up as a slow consumer.
TEST(ConnectionOutboxTest, ALargeFrameOverTheBoundGivesTheConnectionUp) {
  HeldPool held;
  const OutgoingEnvelope small = response_of("small", Json(1));
  ConnectionOutbox outbox("h-slow", 4 + text_bytes(small) + 100);
  outbox.set_encoding_pool(held.pool());
  int closed = 0;
  outbox.set_closer([&closed] { ++closed; });
  ASSERT_TRUE(outbox.send(small).has_value());
  ASSERT_TRUE(outbox.send(response_of("large", Json(std::string(agent_proto::codec::kLargeFrameBytes, 'l')))));
  EXPECT_FALSE(outbox.was_given_up());
  held.finish();
  EXPECT_TRUE(outbox.was_given_up());
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(outbox.queued_bytes(), 0U);
  asio::io_context io;
  PendingTake take(io, outbox);
  EXPECT_EQ(take.wait(), std::optional<bool>(false));
}

}  // namespace
}  // namespace agent_runtime::router
