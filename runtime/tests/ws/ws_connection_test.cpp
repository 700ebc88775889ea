// The WebSocket transport with a blocking Beast client on loopback: reading envelopes from
// binary messages (and skipping what is not one), and what a WebSocket connection does that the
// Unix socket does not: its log lines, the first envelope's failures ending in success, a
// Shutdown that keeps the connection, a writer that fails while the read side goes on, and the
// size of the largest message it reads.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent_proto/codec/frame_codec.hpp"
#include "agent_proto/codec/frame_format.hpp"
#include "agent_proto/codec/message_size_limit.hpp"
#include "agent_proto/message/message.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/program_output.hpp"
#include "support/sources.hpp"
#include "support/register_exchange.hpp"
#include "support/server_for_tests.hpp"
#include "support/ws_runtime.hpp"
#include "support/ws_stand_in.hpp"
#include "ws/envelope_io.hpp"
#include "ws/ws_stream.hpp"

namespace agent_runtime::ws {
namespace {

namespace asio = boost::asio;
using agent_proto::Envelope;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::test_support::LogCapture;
using test_support::FramedStandIn;
using test_support::WsRuntime;
using test_support::WsStandIn;

// A frame whose 4-byte prefix announces `announced` bytes, followed by `body`.
std::string frame_announcing(std::uint32_t announced, std::string_view body) {
  const auto prefix = agent_proto::codec::encode_length_prefix(announced);
  return std::string(prefix.data(), prefix.size()) + std::string(body);
}

std::string heartbeat_frame(std::string_view correlation_id) {
  return FramedStandIn<WsStandIn>::payload_frame("heartbeat", correlation_id, R"({"seq":1})");
}

// The server side of one WebSocket on loopback, with its reads run from the test's thread: the
// client connects, the server completes the opening handshake on a strand of its io_context.
class ServerSide {
 public:
  ServerSide() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { io_.run(); });
    auto accepted = asio::co_spawn(io_, accept(), asio::use_future);
    client_ = std::make_unique<WsStandIn>(acceptor_.local_endpoint().port());
    stream_ = accepted.get();
  }
  ~ServerSide() {
    client_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  WsStandIn& client() { return *client_; }

  // The next envelope read_envelope_ws returns on the server side.
  std::expected<Envelope, FrameworkError> read() {
    auto read = asio::co_spawn(stream_->get_executor(), read_once(stream_), asio::use_future);
    if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      return std::unexpected(FrameworkError(FrameworkErrorCode::InternalError, "no read within 30 s"));
    }
    return read.get();
  }

 private:
  static agent_async::Task<std::expected<Envelope, FrameworkError>> read_once(std::shared_ptr<PlainWsStream> stream) {
    co_return co_await read_envelope_ws(*stream);
  }

  agent_async::Task<std::shared_ptr<PlainWsStream>> accept() {
    const asio::any_io_executor strand = asio::make_strand(io_);
    auto socket = co_await acceptor_.async_accept(strand, asio::use_awaitable);
    auto stream = std::make_shared<PlainWsStream>(std::move(socket));
    stream->read_message_max(read_message_limit());
    co_await stream->async_accept(asio::use_awaitable);
    co_return stream;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::unique_ptr<WsStandIn> client_;
  std::shared_ptr<PlainWsStream> stream_;
};

TEST(WsEnvelopeReadTest, TextAndPingBeforeABinaryMessageAreSkipped) {
  const LogCapture logs;
  ServerSide side;
  side.client().send_text("hello");
  side.client().ping();
  side.client().send_frame(heartbeat_frame("c-1"));
  const auto envelope = side.read();
  ASSERT_TRUE(envelope.has_value()) << envelope.error().text();
  EXPECT_EQ(envelope->type, "heartbeat");
  EXPECT_EQ(envelope->correlation_id, "c-1");
  const auto lines = logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& line) {
                            return line.text == "Ignoring text WS frame" && line.level == agent_log::Level::debug;
                          }),
            1);
}

// A binary message that yields no envelope fails that read only: the next message is read.
TEST(WsEnvelopeReadTest, MessagesWithoutAnEnvelopeFailThatReadOnly) {
  struct Case {
    std::string_view name;
    std::string message;
    FrameworkErrorCode code;
    std::string text;
  };
  const std::string incomplete = "WS binary frame did not contain a complete length-prefixed envelope";
  const std::uint32_t over = agent_proto::codec::max_message_size() + 1;
  const std::vector<Case> cases = {
      {"ThreeBytes", std::string("\0\0\0", 3), FrameworkErrorCode::ProtoCodecError, incomplete},
      {"SixtyOfAHundred", frame_announcing(100, std::string(60, 'x')), FrameworkErrorCode::ProtoCodecError, incomplete},
      {"Empty", "", FrameworkErrorCode::ProtoCodecError, incomplete},
      {"AnnouncesMoreThanTheLimit", frame_announcing(over, "{}"), FrameworkErrorCode::ProtoCodecError,
       "Message too large: " + std::to_string(over) + " bytes"},
      {"NotAnEnvelope", frame_announcing(2, "[]"), FrameworkErrorCode::ProtoMalformedMessage, ""},
  };
  ServerSide side;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    side.client().send_binary(c.message);
    const std::string correlation_id = "after-" + std::to_string(n++);
    side.client().send_frame(heartbeat_frame(correlation_id));
    const auto failed = side.read();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, c.code);
    if (!c.text.empty()) {
      EXPECT_EQ(failed.error().message, c.text);
    }
    const auto next = side.read();
    ASSERT_TRUE(next.has_value()) << next.error().text();
    EXPECT_EQ(next->correlation_id, correlation_id);
  }
}

TEST(WsEnvelopeReadTest, TwoFramesInOneMessageYieldTheFirst) {
  ServerSide side;
  side.client().send_binary(heartbeat_frame("first") + heartbeat_frame("second"));
  side.client().send_frame(heartbeat_frame("third"));
  const auto first = side.read();
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->correlation_id, "first");
  const auto next = side.read();
  ASSERT_TRUE(next.has_value()) << next.error().text();
  EXPECT_EQ(next->correlation_id, "third");
}

TEST(WsEnvelopeReadTest, ACloseMessageEndsTheStream) {
  ServerSide side;
  std::thread closing([&side] { side.client().send_close(); });
  const auto closed = side.read();
  closing.join();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().code, FrameworkErrorCode::ProtoCodecError);
  EXPECT_EQ(closed.error().message, "WS stream closed");
}

class WsConnectionTest : public ::testing::Test {
 protected:
  server::RuntimeServer server() {
    return builder_.build(test_support::ServerBuilder::base_config()).with_default_org_id("single-tenant");
  }

  test_support::ServerBuilder builder_;
};

// The log lines of `logs` whose text starts with `prefix`.
std::vector<std::string> lines_starting(const LogCapture& logs, std::string_view prefix) {
  std::vector<std::string> found;
  for (const auto& line : logs.lines()) {
    if (line.text.starts_with(prefix)) found.push_back(line.text);
  }
  return found;
}

// A first message that yields no envelope, or an envelope that is no message, ends the
// connection with a warning and no reply; the handler itself ends without an error.
TEST_F(WsConnectionTest, AFirstMessageWithoutAMessageEndsTheConnectionQuietly) {
  struct Case {
    std::string_view name;
    std::string message;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"IncompleteFrame", std::string("\0\0\0", 3),
       "Failed to read initial WS envelope error=[ProtoCodecError] WS binary frame did not contain a complete "
       "length-prefixed envelope"},
      {"NotAMessage", FramedStandIn<WsStandIn>::payload_frame("heartbeat", "c-1", R"({"other":"one"})"),
       "Initial WS envelope parse failed error="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LogCapture logs;
    WsRuntime runtime(server());
    WsStandIn extension(runtime.port());
    extension.send_binary(c.message);
    EXPECT_FALSE(extension.receive().has_value());
    ASSERT_TRUE(test_support::eventually([&] { return !lines_starting(logs, c.warning).empty(); }));
    const auto warning = lines_starting(logs, c.warning).front();
    EXPECT_EQ(warning.find("one"), std::string::npos) << "the payload reached the log: " << warning;
    EXPECT_TRUE(lines_starting(logs, "WebSocket connection handler error").empty());
    EXPECT_TRUE(lines_starting(logs, "Extension registering").empty());
  }
}

// Between envelopes, text messages, pings and an envelope that is no message are skipped; the
// connection stays registered and goes on being served.
TEST_F(WsConnectionTest, WhatIsNoMessageIsSkippedAndTheConnectionGoesOn) {
  const LogCapture logs;
  WsRuntime runtime(server());
  WsStandIn extension(runtime.port());
  const auto ack = test_support::register_and_ack(extension, "steady");
  extension.send_text("not for the runtime");
  extension.ping();
  extension.send_frame(FramedStandIn<WsStandIn>::payload_frame("heartbeat", "c-bad", R"({"other":"secret-text"})"));
  const auto response = extension.call("no.such.method", Json::object());
  ASSERT_TRUE(response.has_value());
  ASSERT_TRUE(response->error.has_value());
  EXPECT_EQ(response->error->message, "Unknown RPC method: no.such.method");

  const auto parse_failures = lines_starting(logs, "Failed to parse WS message extension=" + ack.handle + " error=");
  ASSERT_EQ(parse_failures.size(), 1U);
  EXPECT_EQ(parse_failures[0].find("secret-text"), std::string::npos) << parse_failures[0];
  const auto registered = lines_starting(logs, "WS extension registered");
  EXPECT_EQ(registered, (std::vector<std::string>{"WS extension registered extension=steady handle=" + ack.handle}));
  EXPECT_TRUE(lines_starting(logs, "Extension registering").empty());
  EXPECT_EQ(runtime.server().registry().list_extensions(), (std::vector<std::string>{"steady"}));
}

// After registration a binary message that yields no envelope ends the read loop: the clean-up
// runs and the connection is gone.
TEST_F(WsConnectionTest, ABrokenFrameAfterRegistrationEndsTheConnectionWithTheCleanUp) {
  const LogCapture logs;
  WsRuntime runtime(server());
  WsStandIn extension(runtime.port());
  const auto ack = test_support::register_and_ack(extension, "broken");
  extension.send_binary(frame_announcing(100, "{}"));
  EXPECT_FALSE(extension.receive().has_value());
  EXPECT_TRUE(test_support::eventually([&] { return runtime.server().registry().list_extensions().empty(); }));
  EXPECT_TRUE(test_support::eventually([&] {
    return lines_starting(logs, "WS extension disconnected extension=" + ack.handle).size() == 1;
  }));
  EXPECT_EQ(runtime.server().router().connection_count(), 0U);
  EXPECT_FALSE(runtime.server().principals().find(ack.handle).has_value());
}

TEST_F(WsConnectionTest, AShutdownMessageKeepsTheConnection) {
  const LogCapture logs;
  WsRuntime runtime(server());
  WsStandIn extension(runtime.port());
  test_support::register_and_ack(extension, "staying");
  extension.send_payload("shutdown", R"({"reason":"done"})");
  const auto response = extension.call("no.such.method", Json::object());
  ASSERT_TRUE(response.has_value());
  ASSERT_TRUE(response->error.has_value());
  EXPECT_EQ(response->error->code, FrameworkErrorCode::ProtoUnknownType);
  EXPECT_EQ(lines_starting(logs, "Extension requested shutdown").size(), 1U);
  EXPECT_EQ(runtime.server().registry().list_extensions(), (std::vector<std::string>{"staying"}));
}

// The descriptor of this process's socket connected to the peer `peer` (the runtime's side of a
// connection whose client end is `peer`); -1 when there is none.
int descriptor_of_peer(const sockaddr_in& peer) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) continue;
    if (address.sin_family == AF_INET && address.sin_port == peer.sin_port &&
        address.sin_addr.s_addr == peer.sin_addr.s_addr) {
      return fd;
    }
  }
  return -1;
}

// A writer that cannot send logs the failure and stops; it does not end the read loop, which
// leaves the registration in place. The WebSocket library treats a stream whose write failed as
// broken, so the next message read ends the connection with the clean-up.
TEST_F(WsConnectionTest, AFailedWriterStopsWithoutEndingTheReadLoop) {
  const LogCapture logs;
  WsRuntime runtime(server());
  WsStandIn extension(runtime.port());
  const auto ack = test_support::register_and_ack(extension, "half");
  sockaddr_in client{};
  socklen_t size = sizeof(client);
  ASSERT_EQ(::getsockname(extension.native_handle(), reinterpret_cast<sockaddr*>(&client), &size), 0);
  const int runtime_side = descriptor_of_peer(client);
  ASSERT_GE(runtime_side, 0);
  ::shutdown(runtime_side, SHUT_WR);

  extension.request("no.such.method", Json::object());
  ASSERT_TRUE(test_support::eventually([&] {
    return lines_starting(logs, "WS writer failed extension=" + ack.handle +
                                    " error=[ProtoCodecError] WS send failed: Broken pipe")
               .size() == 1;
  }));
  EXPECT_EQ(runtime.server().registry().list_extensions(), (std::vector<std::string>{"half"}));
  EXPECT_TRUE(lines_starting(logs, "WS extension disconnected").empty());

  extension.send_payload("heartbeat", R"({"seq":2})");
  EXPECT_TRUE(test_support::eventually([&] { return runtime.server().registry().list_extensions().empty(); }));
  EXPECT_EQ(runtime.server().router().connection_count(), 0U);
}

// A stopping server closes the outboxes, whose writers send a Close message, and then cancels
// what is still running. A connection whose peer does not answer the Close message (it is idle,
// it stopped reading, or it keeps sending) ends by that cancellation: its clean-up still runs,
// the extension is gone from the router, the registry and the principal table, the
// disconnection is logged, and none of its tasks is left running.
TEST_F(WsConnectionTest, AConnectionEndedByAStoppingServerIsCleanedUp) {
  struct Case {
    std::string_view name;
    // Events of 32 KiB sent to the peer before the stop: enough to fill both socket buffers,
    // so that the writer is stuck in a write when the server stops.
    int events;
    // Whether the peer keeps sending heartbeats while the server stops.
    bool sending;
  };
  const std::vector<Case> cases = {
      {"IdlePeer", 0, false}, {"PeerThatStoppedReading", 600, false}, {"PeerStillSending", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LogCapture logs;
    WsRuntime runtime(server(), 2);
    WsStandIn silent(runtime.port());
    const std::string handle = test_support::register_agent_subscriber(silent, "silent").handle;
    ASSERT_FALSE(handle.empty());
    WsStandIn sender(runtime.port());
    test_support::register_and_ack(sender, "sender");
    const std::string data(32 * 1024, 'e');
    for (int i = 0; i < c.events; ++i) {
      sender.send_payload("event", R"({"category":"agent","event_type":"tick","data":")" + data + R"("})");
    }
    // Every event has been dispatched once the request sent after them is answered.
    ASSERT_TRUE(sender.call("runtime.status", Json::object()).has_value());

    // As the runtime stops: the listener first, then the server's connections and tasks.
    ASSERT_TRUE(runtime.stop_accepting());
    std::atomic<bool> stopped = false;
    std::thread heartbeats;
    if (c.sending) {
      // A runtime that no longer reads fails the sends rather than hang the test.
      const timeval limit{5, 0};
      ::setsockopt(silent.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
      heartbeats = std::thread([&silent, &stopped] {
        try {
          while (!stopped.load()) silent.send_payload("heartbeat", R"({"seq":1})");
        } catch (const boost::system::system_error&) {
          // The runtime has closed the connection.
        }
      });
    }
    const auto left = runtime.run(runtime.server().stop_tasks(std::chrono::seconds(20)));
    stopped.store(true);
    if (heartbeats.joinable()) heartbeats.join();
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(*left, 0U);
    EXPECT_EQ(lines_starting(logs, "WS extension disconnected extension=" + handle).size(), 1U);
    EXPECT_TRUE(runtime.server().registry().list_extensions().empty());
    EXPECT_EQ(runtime.server().router().connection_count(), 0U);
    EXPECT_FALSE(runtime.server().principals().find(handle).has_value());
  }
}

// A message may hold a frame of the size limit: a longer message is refused unread.
TEST_F(WsConnectionTest, TheLargestFrameIsReadAndOneByteMoreIsRefused) {
  const std::uint32_t limit = agent_proto::codec::max_message_size();
  // A Register whose JSON text is exactly `length` bytes, padded in its version.
  const auto register_of_length = [](std::size_t length) {
    const std::string head = R"({"type":"register","correlation_id":"c-big","timestamp":"2026-01-01T00:00:00.000Z",)"
                             R"("source":"stand-in","payload":{"id":"big","capabilities":{},"version":")";
    const std::string tail = R"("}})";
    return frame_announcing(static_cast<std::uint32_t>(length),
                            head + std::string(length - head.size() - tail.size(), 'v') + tail);
  };
  {
    WsRuntime runtime(server());
    WsStandIn extension(runtime.port());
    extension.send_binary(register_of_length(limit));
    const auto ack = extension.receive();
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->type, "register_ack");
  }
  {
    const LogCapture logs;
    WsRuntime runtime(server());
    WsStandIn extension(runtime.port());
    extension.send_binary(register_of_length(limit) + "x");
    EXPECT_FALSE(extension.receive().has_value());
    EXPECT_TRUE(test_support::eventually([&] {
      return !lines_starting(logs, "Failed to read initial WS envelope error=[ProtoCodecError] WS read error: ").empty();
    }));
    EXPECT_TRUE(runtime.server().registry().list_extensions().empty());
  }
}

// A client of another WebSocket implementation registers and is answered: the framing is the
// protocol's, not a mirror of the Beast client's.
TEST_F(WsConnectionTest, AClientOfAnotherImplementationIsServed) {
  WsRuntime runtime(server());
  // Debian's interpreter, for which its python3-websockets package is installed.
  const std::string script = (std::filesystem::path(__FILE__).parent_path() / "python_client.py").string();
  const auto result = test_support::run_program({"/usr/bin/python3", script, std::to_string(runtime.port())});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(agent_proto::test_support::parsed(result.output),
            agent_proto::test_support::parsed(R"({"ack":"register_ack","ack_to":"c-1","reply_to":"c-2",)"
                                              R"("error":{"code":"PROTO_UNKNOWN_TYPE","message":)"
                                              R"("Unknown RPC method: no.such.method","retryable":false}})"));
}

}  // namespace
}  // namespace agent_runtime::ws
