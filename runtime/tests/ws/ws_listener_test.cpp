// The WebSocket listener on loopback: which plain connections are health probes and what they
// are answered, the WebSocket handshake for the others, TLS then WebSocket with a client that
// verifies the server, and the stop that ends accepting only.

#include "ws/ws_listener.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "agent_async/log_completion.hpp"
#include "agent_async/manual_clock.hpp"
#include "agent_proto/message/message.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/tls/server_config.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/program_output.hpp"
#include "support/server_for_tests.hpp"
#include "support/tls_files.hpp"
#include "support/ws_runtime.hpp"
#include "support/ws_stand_in.hpp"
#include "ws/health_probe.hpp"

namespace agent_runtime::ws {
namespace {

namespace asio = boost::asio;
using agent_proto::Json;
using agent_proto::test_support::LogCapture;
using test_support::WsRuntime;
using test_support::WsStandIn;
using test_support::WssStandIn;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The health document of a server that has not been started and serves nobody.
constexpr std::string_view kIdleBody =
    R"({"active_dags":0,"extensions":[],"minimum_supported_version":"0.1","protocol_version":"0.1",)"
    R"("runtime_version":"0.1.6","uptime_s":0})";

// A WebSocket opening handshake for the path /health, as a browser sends it.
constexpr std::string_view kUpgradeToHealth =
    "GET /health HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// Bytes a client sends, after waiting `pause` from the end of the segment before.
struct Segment {
  std::string bytes;
  std::chrono::milliseconds pause{0};
};

agent_async::Task<void> converse(std::uint16_t port, std::vector<Segment> segments, bool half_close,
                                 std::shared_ptr<std::string> received) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  auto [refused] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
  if (refused) co_return;
  socket.set_option(tcp::no_delay(true));
  asio::steady_timer timer(executor);
  for (const Segment& segment : segments) {
    if (segment.pause.count() > 0) {
      timer.expires_after(segment.pause);
      auto [waited] = co_await timer.async_wait(kTuple);
      static_cast<void>(waited);
    }
    auto [failed, written] = co_await asio::async_write(socket, asio::buffer(segment.bytes), kTuple);
    static_cast<void>(written);
    if (failed) break;
  }
  if (half_close) socket.shutdown(tcp::socket::shutdown_send);
  std::array<char, 4096> chunk{};
  while (true) {
    auto [ended, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
    if (ended) break;
    received->append(chunk.data(), n);
    // An accepted WebSocket stays open: its handshake answer is all there is to read.
    if (received->starts_with("HTTP/1.1 101 ") && received->find("\r\n\r\n") != std::string::npos) break;
  }
}

// What the listener on `port` sends back to a client that sends `segments` (each after its pause,
// on a timer) and then half-closes when asked, read until the connection ends (or, for an
// accepted WebSocket, until the handshake's answer is complete). Bounded: 30 s.
std::string exchange(std::uint16_t port, std::vector<Segment> segments, bool half_close = false) {
  asio::io_context io;
  auto received = std::make_shared<std::string>();
  asio::co_spawn(io, converse(port, std::move(segments), half_close, received), agent_async::LogCompletion{"client"});
  io.run_for(std::chrono::seconds(30));
  return *received;
}

std::vector<std::string> lines_at(const LogCapture& logs, agent_log::Level level) {
  std::vector<std::string> found;
  for (const auto& line : logs.lines()) {
    if (line.level == level) found.push_back(line.text);
  }
  return found;
}

class WsListenerTest : public ::testing::Test {
 protected:
  server::RuntimeServer server(std::shared_ptr<const agent_async::Clock> clock = agent_async::system_clock()) {
    return builder_.build(test_support::ServerBuilder::base_config(), std::move(clock))
        .with_default_org_id("single-tenant");
  }

  test_support::ServerBuilder builder_;
};

// Which plain connections are probes, decided from the first request line only, and what each
// gets: the health answer, or the WebSocket handshake (which answers a request that is no
// upgrade with its own refusal and a warning), or nothing at all.
TEST_F(WsListenerTest, TheFirstRequestLineDecidesBetweenProbeAndWebSocket) {
  enum class Outcome { health, upgraded, refused_upgrade, nothing };
  struct Case {
    std::string_view name;
    std::vector<Segment> segments;
    bool half_close;
    Outcome outcome;
    std::string_view warning;  // the one warning logged, if any
  };
  const std::string no_blank_line = "GET /health HTTP/1.1\r\n" + std::string(9000, 'x');
  const std::vector<Case> cases = {
      {"HealthWithAHeader", {{"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"}}, false, Outcome::health, ""},
      {"CaseOfMethodAndPath", {{"get /HEALTH HTTP/1.0\r\n\r\n"}}, false, Outcome::health, ""},
      {"LongerPath", {{"GET /healthz HTTP/1.1\r\n\r\n"}}, false, Outcome::health, ""},
      {"Query", {{"GET /health?verbose=1 HTTP/1.1\r\n\r\n"}}, false, Outcome::health, ""},
      {"RequestLineThenHalfClose", {{"GET /health HTTP/1.1\r\n"}}, true, Outcome::health, ""},
      {"RequestLineInTwoSegments3msApart",
       {{"GET /hea"}, {"lth HTTP/1.1\r\n\r\n", std::chrono::milliseconds(3)}},
       false,
       Outcome::health,
       ""},
      // A WebSocket client asking for /health in one go is a probe too: the prefix decides.
      {"UpgradeToHealthInOneSegment", {{std::string(kUpgradeToHealth)}}, false, Outcome::health, ""},
      // The same bytes after eight bytes and a silence longer than the detection's ten peeks:
      // the connection has gone to the WebSocket handshake, which accepts any path.
      {"EightBytesThenSilence",
       {{std::string(kUpgradeToHealth.substr(0, 8))},
        {std::string(kUpgradeToHealth.substr(8)), std::chrono::milliseconds(300)}},
       false,
       Outcome::upgraded,
       ""},
      {"OtherPath",
       {{"GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n"}},
       false,
       Outcome::refused_upgrade,
       "WebSocket handshake failed error=The WebSocket handshake Connection field is missing"},
      {"OtherMethod",
       {{"POST /health HTTP/1.1\r\nHost: localhost\r\n\r\n"}},
       false,
       Outcome::refused_upgrade,
       "WebSocket handshake failed error=The WebSocket handshake method was not GET"},
      {"NoBlankLineWithin8192Bytes", {{no_blank_line}}, false, Outcome::nothing, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LogCapture logs;
    WsRuntime runtime(server());
    const std::string received = exchange(runtime.port(), c.segments, c.half_close);
    switch (c.outcome) {
      case Outcome::health:
        EXPECT_EQ(received, health_response(kIdleBody));
        break;
      case Outcome::upgraded:
        EXPECT_TRUE(received.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << received;
        break;
      case Outcome::refused_upgrade:
        EXPECT_TRUE(received.starts_with("HTTP/1.1 400 Bad Request\r\n")) << received;
        break;
      case Outcome::nothing:
        EXPECT_EQ(received, "");
        break;
    }
    if (c.outcome == Outcome::upgraded) {
      // The exchange closes the socket once it has the handshake's answer, so the connection's
      // first read ends: that is the one warning, whenever the server gets to it.
      const auto first_read_failed = [&] {
        const auto warnings = lines_at(logs, agent_log::Level::warn);
        return warnings.size() == 1 && warnings[0].starts_with("Failed to read initial WS envelope");
      };
      EXPECT_TRUE(test_support::eventually(first_read_failed))
          << ::testing::PrintToString(lines_at(logs, agent_log::Level::warn));
    } else if (c.warning.empty()) {
      EXPECT_TRUE(lines_at(logs, agent_log::Level::warn).empty())
          << ::testing::PrintToString(lines_at(logs, agent_log::Level::warn));
    } else {
      ASSERT_TRUE(test_support::eventually([&] { return !lines_at(logs, agent_log::Level::warn).empty(); }));
      EXPECT_EQ(lines_at(logs, agent_log::Level::warn), std::vector<std::string>{std::string(c.warning)});
    }
    EXPECT_TRUE(lines_at(logs, agent_log::Level::error).empty())
        << ::testing::PrintToString(lines_at(logs, agent_log::Level::error));
  }
}

// curl's request gets the document as the server is when it asks: the registered extensions by
// the id they gave, the running workflows and the uptime.
TEST_F(WsListenerTest, CurlGetsTheHealthDocumentOfTheMoment) {
  auto clock = std::make_shared<agent_async::ManualClock>(agent_async::WallTime{});
  WsRuntime runtime(server(clock));
  runtime.server().mark_started();
  clock->advance(std::chrono::seconds(7));
  runtime.server().active_dag_count() += 2;
  WsStandIn extension(runtime.port());
  ASSERT_TRUE(extension.register_client("probe-ext"));

  const auto answer = test_support::run_program(
      {"curl", "-s", "-i", "--max-time", "30", "http://127.0.0.1:" + std::to_string(runtime.port()) + "/health"});
  ASSERT_EQ(answer.status, 0) << answer.output;
  EXPECT_EQ(answer.output,
            health_response(R"({"active_dags":2,"extensions":["probe-ext"],"minimum_supported_version":"0.1",)"
                            R"("protocol_version":"0.1","runtime_version":"0.1.6","uptime_s":7})"));
  runtime.server().active_dag_count() -= 2;
}

class WsListenerTlsTest : public WsListenerTest {
 protected:
  static void SetUpTestSuite() { files_ = std::make_unique<test_support::TlsFiles>(); }
  static void TearDownTestSuite() { files_.reset(); }

  static std::string path(std::string_view name) { return files_->path(name); }

  static std::shared_ptr<const tls::ServerConfig> tls_config() {
    auto loaded = tls::load_server_config(path("rsa_chain.pem"), path("rsa_pkcs8.key"));
    if (!loaded) throw std::runtime_error(loaded.error().message);
    return *loaded;
  }

 private:
  static inline std::unique_ptr<test_support::TlsFiles> files_;
};

// A client that trusts only the test root and checks the host name registers over TLS and is
// served; the listener says it speaks wss.
TEST_F(WsListenerTlsTest, AVerifyingClientRegistersAndIsServed) {
  const LogCapture logs;
  WsRuntime runtime(server(), 1, tls_config());
  const std::vector<std::string> infos = lines_at(logs, agent_log::Level::info);
  EXPECT_NE(std::find(infos.begin(), infos.end(),
                      "Runtime WebSocket server listening addr=127.0.0.1:" + std::to_string(runtime.port()) +
                          " scheme=wss"),
            infos.end())
      << ::testing::PrintToString(infos);

  WssStandIn extension(runtime.port(), path("root.pem"));
  ASSERT_TRUE(extension.register_client("tls-ext"));
  auto answer = extension.call("runtime.status", Json::object());
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->result.has_value());
  EXPECT_EQ((*answer->result)["runtime_version"], "0.1.6");
  EXPECT_EQ((*answer->result)["extensions"][0]["id"], "tls-ext");

  // The client does verify: trusting another certificate, or expecting another host name, it
  // refuses the server.
  EXPECT_THROW(WssStandIn(runtime.port(), path("ec_leaf.pem")), boost::system::system_error);
  EXPECT_THROW(WssStandIn(runtime.port(), path("root.pem"), "quelmo.test"), boost::system::system_error);
}

// A Close over TLS ends its connection once it is answered, also from a peer that neither reads
// the answer nor ends its TLS session or its side of the socket: before a Register the end is
// logged as the stream's close; after one, the clean-up runs.
TEST_F(WsListenerTlsTest, APeersCloseEndsItsConnectionOnceAnswered) {
  const LogCapture logs;
  WsRuntime runtime(server(), 1, tls_config());
  WssStandIn stranger(runtime.port(), path("root.pem"));
  stranger.send_close_frame();
  const std::string closed = "Failed to read initial WS envelope error=[ProtoCodecError] WS stream closed";
  EXPECT_TRUE(test_support::eventually([&] { return !lines_at(logs, agent_log::Level::warn).empty(); }));
  EXPECT_EQ(lines_at(logs, agent_log::Level::warn), std::vector<std::string>{closed});

  WssStandIn extension(runtime.port(), path("root.pem"));
  ASSERT_TRUE(extension.register_client("tls-ext"));
  extension.send_close_frame();
  EXPECT_TRUE(test_support::eventually([&] {
    return runtime.server().router().connection_count() == 0 && runtime.server().registry().list_extensions().empty();
  }));
}

// There is no probe on a TLS listener: a plain request fails the TLS handshake, with a warning,
// and gets no health answer.
TEST_F(WsListenerTlsTest, APlainRequestFailsTheTlsHandshake) {
  const LogCapture logs;
  WsRuntime runtime(server(), 1, tls_config());
  const std::string received = exchange(runtime.port(), {{"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"}});
  EXPECT_FALSE(received.starts_with("HTTP/1.1 200")) << received;
  ASSERT_TRUE(test_support::eventually([&] { return !lines_at(logs, agent_log::Level::warn).empty(); }));
  EXPECT_EQ(lines_at(logs, agent_log::Level::warn),
            std::vector<std::string>{"TLS handshake failed error=http request (SSL routines)"});
}

// The stop ends accepting only: the system refuses new connections, and a registered connection
// goes on being served.
TEST_F(WsListenerTest, StopEndsAcceptingAndOpenConnectionsGoOn) {
  const LogCapture logs;
  WsRuntime runtime(server());
  WsStandIn extension(runtime.port());
  ASSERT_TRUE(extension.register_client("stays"));

  ASSERT_TRUE(runtime.stop_accepting());
  const std::vector<std::string> infos = lines_at(logs, agent_log::Level::info);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "WebSocket listener shutting down"), infos.end());
  EXPECT_THROW(WsStandIn{runtime.port()}, boost::system::system_error);

  auto answer = extension.call("runtime.status", Json::object());
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->result.has_value());
}

}  // namespace
}  // namespace agent_runtime::ws
