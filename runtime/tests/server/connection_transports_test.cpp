// The Register handshake and the end of a registered connection, over both transports (the
// Unix socket and the WebSocket) with the same cases: the refusals and their replies, the
// RegisterAck and the tables its handle keys, what the runtime sends during the handshake, and
// what a connection leaves behind. Where the transports differ, the transport's traits say how.

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_proto/codec/large_frame.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/message/message.hpp"
#include "agent_runtime/observability/telemetry_bus.hpp"
#include "agent_runtime/router/router.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "support/eventually.hpp"
#include "support/frames.hpp"
#include "support/held_pool.hpp"
#include "support/log_capture.hpp"
#include "support/register_exchange.hpp"
#include "support/server_for_tests.hpp"
#include "support/socket_runtime.hpp"
#include "support/sources.hpp"
#include "support/stand_in_extension.hpp"
#include "support/unread_bytes.hpp"
#include "support/ws_runtime.hpp"
#include "support/ws_stand_in.hpp"

namespace agent_runtime::server {
namespace {

using agent_proto::Envelope;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::test_support::parsed;
using test_support::register_and_ack;
using test_support::register_payload;
using test_support::reply_message;

struct OverUnixSocket {
  using Runtime = test_support::SocketRuntime;
  using Peer = test_support::StandInExtension;
  static std::unique_ptr<Peer> connect(Runtime& runtime) { return std::make_unique<Peer>(runtime.socket_path()); }
  // Whether `peer` has sent bytes that the runtime has not read yet.
  static bool has_unread(Peer& peer) { return test_support::unix_unread(peer.native_handle()) != 0; }
  // The log line of a connection whose first frame is no envelope, by the JSON reader's error, and
  // the start of the one of a later envelope that is no message.
  static std::string first_frame_failure(std::string_view reader_error) {
    return "Connection handler error error=[ProtoMalformedMessage] Failed to deserialize envelope: " +
           std::string(reader_error);
  }
  static constexpr std::string_view kParseFailure = "Failed to parse message";
  // The log line of a registered connection's end, before its fields.
  static constexpr std::string_view kDisconnected = "Extension disconnected";
  // Ends the connection from the extension's side and waits until the runtime has ended its own,
  // which it does once the clean-up has run.
  static void hang_up(Peer& peer) {
    leave(peer);
    EXPECT_FALSE(peer.receive().has_value());
  }
  // Ends the connection from the extension's side without waiting for the runtime.
  static void leave(Peer& peer) { peer.shut_writing(); }
  static Json with_transport(Json data) { return data; }
};

struct OverWebSocket {
  using Runtime = test_support::WsRuntime;
  using Peer = test_support::WsStandIn;
  static std::unique_ptr<Peer> connect(Runtime& runtime) { return std::make_unique<Peer>(runtime.port()); }
  static bool has_unread(Peer& peer) { return test_support::tcp_unread(peer.native_handle()) != 0; }
  static std::string first_frame_failure(std::string_view reader_error) {
    return "Failed to read initial WS envelope error=[ProtoMalformedMessage] Failed to deserialize: " +
           std::string(reader_error);
  }
  static constexpr std::string_view kParseFailure = "Failed to parse WS message";
  static constexpr std::string_view kDisconnected = "WS extension disconnected";
  // Sends a Close message and reads the runtime's answer, which comes before its clean-up runs.
  static void hang_up(Peer& peer) { peer.send_close(); }
  // Sends a Close message without waiting for the answer.
  static void leave(Peer& peer) { peer.send_close_frame(); }
  static Json with_transport(Json data) {
    data["transport"] = "ws";
    return data;
  }
};

template <class Transport>
class ConnectionTransportTest : public ::testing::Test {
 protected:
  RuntimeServer server(config::RuntimeConfig config = test_support::ServerBuilder::base_config()) {
    return builder_.build(std::move(config)).with_default_org_id("single-tenant");
  }

  test_support::ServerBuilder builder_;
};

using Transports = ::testing::Types<OverUnixSocket, OverWebSocket>;
TYPED_TEST_SUITE(ConnectionTransportTest, Transports);

TYPED_TEST(ConnectionTransportTest, RefusedRegistersGetOneReplyAndLeaveNothing) {
  using Runtime = typename TypeParam::Runtime;
  struct Case {
    std::string_view name;
    bool auth_required;
    std::string_view type;
    std::string payload;
    FrameworkErrorCode code;
    std::string_view message;
    std::optional<std::string_view> details;
  };
  const std::vector<Case> cases = {
      {"HeartbeatFirst", false, "heartbeat", R"({"seq":1})", FrameworkErrorCode::ProtoMalformedMessage,
       "First message must be Register", std::nullopt},
      {"MinorTwo", false, "register", register_payload("e", R"(,"protocol_version":"0.2")"),
       FrameworkErrorCode::ProtoVersionIncompatible,
       "Extension 'e' reports protocol_version '0.2' outside supported range [0.1, 0.1]",
       R"({"client_protocol_version":"0.2","extension":"e","minimum_supported_version":"0.1","runtime_protocol_version":"0.1"})"},
      {"MajorOne", false, "register", register_payload("e", R"(,"protocol_version":"1.0")"),
       FrameworkErrorCode::ProtoVersionIncompatible,
       "Extension 'e' reports protocol_version '1.0' outside supported range [0.1, 0.1]",
       R"({"client_protocol_version":"1.0","extension":"e","minimum_supported_version":"0.1","runtime_protocol_version":"0.1"})"},
      {"NotAVersion", false, "register", register_payload("e", R"(,"protocol_version":"abc")"),
       FrameworkErrorCode::ProtoVersionIncompatible,
       "Extension 'e' reports protocol_version 'abc' outside supported range [0.1, 0.1]",
       R"({"client_protocol_version":"abc","extension":"e","minimum_supported_version":"0.1","runtime_protocol_version":"0.1"})"},
      {"MalformedKey", false, "register", register_payload("e", R"(,"api_key":"not-a-key")"),
       FrameworkErrorCode::AuthenticationFailed, "api_key rejected", std::nullopt},
      {"UnknownKey", false, "register",
       register_payload("e", R"(,"api_key":"quelmo_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")"),
       FrameworkErrorCode::AuthenticationFailed, "api_key rejected", std::nullopt},
      {"NoKeyWhenRequired", true, "register", register_payload("e"), FrameworkErrorCode::AuthenticationRequired,
       "auth.required = true: every Register must carry an api_key", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::RuntimeConfig config = test_support::ServerBuilder::base_config();
    config.auth.required = c.auth_required;
    Runtime runtime(this->server(std::move(config)));
    auto extension_peer = TypeParam::connect(runtime);
    auto& extension = *extension_peer;
    const std::string correlation_id = extension.send_payload(c.type, c.payload);
    const std::optional<Envelope> reply = extension.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->correlation_id, correlation_id);
    EXPECT_EQ(reply->type, "response");
    EXPECT_EQ(reply->source, "runtime");
    const auto message = reply_message(reply);
    const auto* response = std::get_if<agent_proto::ResponseMsg>(&message);
    ASSERT_NE(response, nullptr);
    ASSERT_TRUE(response->error.has_value());
    EXPECT_FALSE(response->result.has_value());
    EXPECT_EQ(response->error->code, c.code);
    EXPECT_EQ(response->error->message, c.message);
    EXPECT_FALSE(response->error->retryable);
    if (c.details) {
      EXPECT_EQ(response->error->details, parsed(*c.details));
    } else {
      EXPECT_EQ(response->error->details, std::nullopt);
    }
    // The reply is the only envelope; then the runtime closes the connection.
    EXPECT_FALSE(extension.receive().has_value());
    EXPECT_TRUE(runtime.server().registry().list_extensions().empty());
    EXPECT_EQ(runtime.server().router().connection_count(), 0U);
  }
}

TYPED_TEST(ConnectionTransportTest, AcceptedProtocolVersions) {
  using Runtime = typename TypeParam::Runtime;
  const std::vector<std::string_view> extras = {R"(,"protocol_version":"0.1.9")", R"(,"protocol_version":"0.1")", ""};
  Runtime runtime(this->server());
  std::size_t n = 0;
  for (const auto extra : extras) {
    SCOPED_TRACE(extra);
    auto extension_peer = TypeParam::connect(runtime);
    auto& extension = *extension_peer;
    const std::string id = "e" + std::to_string(n++);
    const std::string correlation_id = extension.send_payload("register", register_payload(id, extra));
    const auto message = reply_message(extension.receive_reply(correlation_id));
    EXPECT_TRUE(std::holds_alternative<agent_proto::RegisterAckMsg>(message)) << message;
  }
}

TYPED_TEST(ConnectionTransportTest, RegisterAckListsTheDeclarationsAndItsHandleKeysEveryTable) {
  using Runtime = typename TypeParam::Runtime;
  Runtime runtime(this->server());
  auto first_peer = TypeParam::connect(runtime);
  auto& first = *first_peer;
  const auto first_ack = register_and_ack(first, "alpha");
  auto second_peer = TypeParam::connect(runtime);
  auto& second = *second_peer;
  const auto ack = register_and_ack(second, "beta");

  EXPECT_EQ(ack.runtime_version, "0.1.6");
  EXPECT_EQ(ack.runtime_protocol_version, "0.1");
  EXPECT_EQ(ack.minimum_supported_version, "0.1");
  auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(sorted(ack.active_extensions), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(sorted(ack.available_tools), (std::vector<std::string>{"tool-alpha", "tool-beta"}));
  EXPECT_EQ(sorted(ack.available_workers), (std::vector<std::string>{"worker-alpha", "worker-beta"}));
  EXPECT_EQ(sorted(ack.available_teams), (std::vector<std::string>{"team-alpha", "team-beta"}));

  // The handle is a fresh lower-case version-4 UUID, distinct per connection, and keys the
  // router, the registry and the principal table.
  EXPECT_EQ(ack.handle.size(), 36U);
  EXPECT_EQ(ack.handle[14], '4');
  EXPECT_NE(ack.handle, first_ack.handle);
  const RuntimeServer& core = runtime.server();
  EXPECT_EQ(core.registry().get_worker_provider("worker-beta"), ack.handle);
  EXPECT_EQ(core.router().connection_count(), 2U);
  const auto principal = core.principals().find(ack.handle);
  ASSERT_TRUE(principal.has_value());
  EXPECT_EQ(principal->id, "local-dev");
  EXPECT_EQ(principal->org_id, "single-tenant");
  // The first connection announced itself right after writing its RegisterAck, before the
  // second connection was served.
  const auto events = core.telemetry().recent();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) {
    return e.event.event_type == "registered" && e.event.category == agent_proto::EventCategory::extension &&
           e.event.data == TypeParam::with_transport(Json{{"extension", "alpha"}});
  }));
}

TYPED_TEST(ConnectionTransportTest, DuplicateIdIsRefusedWhileTheFirstLives) {
  using Runtime = typename TypeParam::Runtime;
  Runtime runtime(this->server());
  auto first_peer = TypeParam::connect(runtime);
  auto& first = *first_peer;
  register_and_ack(first, "dup");
  auto second_peer = TypeParam::connect(runtime);
  auto& second = *second_peer;
  const std::string correlation_id = second.send_payload("register", register_payload("dup"));
  const auto message = reply_message(second.receive_reply(correlation_id));
  const auto* response = std::get_if<agent_proto::ResponseMsg>(&message);
  ASSERT_NE(response, nullptr);
  ASSERT_TRUE(response->error.has_value());
  EXPECT_EQ(response->error->code, FrameworkErrorCode::RegistryDuplicateId);
  EXPECT_EQ(response->error->message, "Extension with ID 'dup' is already registered");
  EXPECT_FALSE(second.receive().has_value());
  EXPECT_EQ(runtime.server().router().connection_count(), 1U);
}

// The handle of the extension registered as `id`, once the registry holds it.
agent_async::Task<std::string> handle_once_registered(registry::Registry registry, std::string id) {
  const auto executor = co_await boost::asio::this_coro::executor;
  while (true) {
    for (const auto& entry : registry.all_extension_entries()) {
      if (entry.id == id) co_return entry.handle;
    }
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }
}

agent_async::Task<bool> send_event_to(router::Router router, std::string handle) {
  const agent_proto::EventMsg event{agent_proto::EventCategory::agent, "queued", Json{{"n", 1}}};
  auto envelope = agent_proto::OutgoingEnvelope::make("runtime", agent_proto::Message(event));
  if (!envelope) co_return false;
  co_return router.send_envelope_to(handle, *envelope).has_value();
}

// What the runtime sends to a handle while its RegisterAck is still being written waits in the
// connection's queue and leaves after the RegisterAck. The RegisterAck here is larger than both
// socket buffers together, so its write waits until the extension reads.
TYPED_TEST(ConnectionTransportTest, EnvelopesQueuedDuringTheHandshakeFollowTheRegisterAck) {
  using Runtime = typename TypeParam::Runtime;
  Runtime runtime(this->server());
  auto extension_peer = TypeParam::connect(runtime);
  auto& extension = *extension_peer;
  std::string tools;
  for (int i = 0; i < 6000; ++i) {
    tools += (i == 0 ? "" : ",") + std::string(R"({"name":"tool-)") + std::string(100, 'x') + std::to_string(i) +
             R"(","description":"d","parameters":{}})";
  }
  const std::string correlation_id =
      extension.send_payload("register", R"({"id":"bulky","version":"1","capabilities":{"tools":[)" + tools + "]}}");
  const auto handle = runtime.run(handle_once_registered(runtime.server().registry(), "bulky"));
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(runtime.run(send_event_to(runtime.server().router(), *handle)), std::optional<bool>(true));

  const auto ack = extension.receive();
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->type, "register_ack");
  EXPECT_EQ(ack->correlation_id, correlation_id);
  EXPECT_GT(agent_proto::json::dump(ack->payload).size(), 512U * 1024U);
  const auto queued = extension.receive();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->type, "event");
  EXPECT_EQ(queued->payload, parsed(R"({"category":"agent","event_type":"queued","data":{"n":1}})"));
}

TYPED_TEST(ConnectionTransportTest, DisconnectLeavesNothingOfTheHandle) {
  using Runtime = typename TypeParam::Runtime;
  Runtime runtime(this->server());
  auto extension_peer = TypeParam::connect(runtime);
  auto& extension = *extension_peer;
  const auto ack = register_and_ack(extension, "leaving");
  TypeParam::hang_up(extension);
  auto probe_peer = TypeParam::connect(runtime);
  auto& probe = *probe_peer;
  register_and_ack(probe, "probe");

  const RuntimeServer& core = runtime.server();
  EXPECT_TRUE(test_support::eventually([&] { return core.registry().list_extensions().size() == 1; }));
  EXPECT_FALSE(core.principals().find(ack.handle).has_value());
  EXPECT_EQ(core.registry().list_extensions(), (std::vector<std::string>{"probe"}));
  EXPECT_FALSE(core.registry().get_worker_provider("worker-leaving").has_value());
  EXPECT_EQ(core.router().connection_count(), 1U);
  const auto events = core.telemetry().recent();
  const auto disconnected = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.event.event_type == "disconnected";
  });
  ASSERT_NE(disconnected, events.end());
  EXPECT_EQ(disconnected->event.data, TypeParam::with_transport(Json{{"handle", ack.handle}}));
}

// The log lines of `logs` whose text starts with `prefix`.
std::vector<std::string> lines_starting(const agent_proto::test_support::LogCapture& logs, std::string_view prefix) {
  std::vector<std::string> found;
  for (const auto& line : logs.lines()) {
    if (line.text.starts_with(prefix)) found.push_back(line.text);
  }
  return found;
}

// A JSON object of a few megabytes of mixed values, for a frame that is large however measured.
Json large_input() {
  Json items = Json::array();
  for (int i = 0; i < 20000; ++i) items.push_back(Json{{"n", i}, {"text", "item " + std::to_string(i)}});
  return Json{{"document", std::string(3 * 1024 * 1024, 'd')}, {"items", std::move(items)}};
}

// A request that runs the worker of the extension registered as "big" with `input`.
Envelope dispatch_to_big(const Json& input) {
  agent_proto::RequestMsg request{"worker.dispatch", Json{{"worker_name", "worker-big"}, {"input", input}}, {}};
  auto envelope = Envelope::make("stand-in", agent_proto::Message(std::move(request)));
  EXPECT_TRUE(envelope.has_value());
  return envelope.has_value() ? std::move(*envelope) : Envelope{};
}

// A large request is decoded off the io thread. While its decoding waits for the CPU pool (held by
// the test) the runtime has read the whole frame, and another connection is served, yet nothing of
// the request has happened: no dispatch is pending. Once the pool runs, the frames of the
// connection go on in their order: the worker is asked with the large input whole, then with the
// small request sent after it, and the caller gets the large answer whole, then the small one.
TYPED_TEST(ConnectionTransportTest, ALargeRequestIsDecodedOffTheLoopAndItsConnectionKeepsItsOrder) {
  using Runtime = typename TypeParam::Runtime;
  test_support::HeldPool cpu;
  Runtime runtime(this->server().with_cpu_pool(cpu.pool()));
  // The pool is let go before the runtime stops, also when the test ends early: stopping waits for
  // what the pool was handed.
  struct Release {
    test_support::HeldPool& pool;
    ~Release() { pool.release(); }
  } const release_at_end{cpu};
  auto worker = TypeParam::connect(runtime);
  register_and_ack(*worker, "big");
  auto caller = TypeParam::connect(runtime);
  register_and_ack(*caller, "caller");
  auto other = TypeParam::connect(runtime);
  register_and_ack(*other, "other");

  const Json large = large_input();
  const Json small = Json{{"n", -1}};
  const Envelope first = dispatch_to_big(large);
  const Envelope second = dispatch_to_big(small);
  caller->send(first);
  // The runtime has read the whole frame; the next one comes while it is being decoded.
  ASSERT_TRUE(test_support::eventually([&] { return !TypeParam::has_unread(*caller); }));
  caller->send(second);
  const auto status = other->call("runtime.status", Json::object());
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->result.has_value());
  EXPECT_EQ(runtime.server().router().pending_count(), 0U);

  cpu.release();
  for (const Json* input : {&large, &small}) {
    const auto asked = worker->receive();
    ASSERT_TRUE(asked.has_value());
    const auto message = reply_message(asked);
    const auto* request = std::get_if<agent_proto::RequestMsg>(&message);
    ASSERT_NE(request, nullptr) << message;
    ASSERT_TRUE(request->params.contains("input"));
    EXPECT_TRUE(request->params.at("input") == *input);
    worker->send(Envelope::respond(*asked, "stand-in", agent_proto::Message(agent_proto::ResponseMsg{*input, {}})));
  }
  for (const auto& [sent, input] : {std::pair{&first, &large}, std::pair{&second, &small}}) {
    const auto answer = caller->receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->correlation_id, sent->correlation_id);
    const auto message = reply_message(answer);
    const auto* response = std::get_if<agent_proto::ResponseMsg>(&message);
    ASSERT_NE(response, nullptr) << message;
    ASSERT_TRUE(response->result.has_value()) << message;
    EXPECT_TRUE(*response->result == *input);
  }
}

// A large frame being decoded holds up neither the end of its connection nor the server's stop.
// The peer leaves, or the server stops, while the frame waits for the CPU pool (held by the test):
// meanwhile the other connections are served (or, at the stop, ended), and once the decoding is
// done the connection's clean-up runs and no task of the server is left.
TYPED_TEST(ConnectionTransportTest, ALargeFrameBeingDecodedHoldsUpNeitherADisconnectNorAStop) {
  using Runtime = typename TypeParam::Runtime;
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "Stop" : "Disconnect");
    const agent_proto::test_support::LogCapture logs;
    test_support::HeldPool cpu;
    Runtime runtime(this->server().with_cpu_pool(cpu.pool()));
    struct Release {
      test_support::HeldPool& pool;
      ~Release() { pool.release(); }
    } const release_at_end{cpu};
    auto worker = TypeParam::connect(runtime);
    register_and_ack(*worker, "big");
    auto caller = TypeParam::connect(runtime);
    const std::string handle = register_and_ack(*caller, "caller").handle;
    auto other = TypeParam::connect(runtime);
    register_and_ack(*other, "other");

    caller->send(dispatch_to_big(large_input()));
    ASSERT_TRUE(test_support::eventually([&] { return !TypeParam::has_unread(*caller); }));
    std::future<std::size_t> stopped;
    if (stop) {
      static_cast<void>(runtime.stop_accepting());
      stopped = runtime.start(runtime.server().stop_tasks(std::chrono::seconds(20)));
      // The stop has closed every outbox: the other connection's writer has ended it.
      EXPECT_FALSE(other->receive().has_value());
    } else {
      TypeParam::leave(*caller);
      const auto status = other->call("runtime.status", Json::object());
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(status->result.has_value());
      // The connection ends after the frames it read, so not while one of them is being decoded.
      EXPECT_EQ(runtime.server().router().connection_count(), 3U);
    }
    cpu.release();

    if (stop) {
      EXPECT_EQ(Runtime::wait(stopped), std::optional<std::size_t>(0));
      EXPECT_TRUE(runtime.server().registry().list_extensions().empty());
    } else {
      // The request read before the peer left is still served, in full.
      const auto asked = worker->receive();
      ASSERT_TRUE(asked.has_value());
      const auto message = reply_message(asked);
      const auto* request = std::get_if<agent_proto::RequestMsg>(&message);
      ASSERT_NE(request, nullptr) << message;
      EXPECT_TRUE(request->params.at("input") == large_input());
      worker->send(Envelope::respond(*asked, "stand-in", agent_proto::Message(agent_proto::ResponseMsg{Json(1), {}})));
      // The principal goes last of the router, registry and principal entries.
      ASSERT_TRUE(test_support::eventually([&] { return !runtime.server().principals().find(handle).has_value(); }));
      EXPECT_EQ(runtime.server().router().connection_count(), 2U);
      auto left = runtime.server().registry().list_extensions();
      std::sort(left.begin(), left.end());
      EXPECT_EQ(left, (std::vector<std::string>{"big", "other"}));
    }
    EXPECT_FALSE(runtime.server().principals().find(handle).has_value());
    ASSERT_TRUE(test_support::eventually(
        [&] { return !lines_starting(logs, std::string(TypeParam::kDisconnected) + " extension=" + handle).empty(); }));
  }
}

// A large frame that is no envelope, and a large envelope that carries no message, fail as small
// ones do: the same log line with the same error. A first frame that is no envelope ends its
// connection without a reply; a later envelope without a message is dropped and the connection
// goes on.
TYPED_TEST(ConnectionTransportTest, ALargeFrameThatDoesNotDecodeFailsAsASmallOneDoes) {
  using Runtime = typename TypeParam::Runtime;
  struct Case {
    std::string_view name;
    std::string padding;
  };
  const std::vector<Case> cases = {{"Small", "p"}, {"Large", std::string(agent_proto::codec::kLargeFrameBytes, 'p')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const agent_proto::test_support::LogCapture logs;
    Runtime runtime(this->server());
    auto stranger = TypeParam::connect(runtime);
    stranger->send_frame(
        agent_proto::test_support::frame_of(R"({"correlation_id":7,"padding":")" + c.padding + R"("})"));
    EXPECT_FALSE(stranger->receive().has_value());
    const std::string failure =
        TypeParam::first_frame_failure("invalid type: integer `7`, expected a string at line 1 column 19");
    ASSERT_TRUE(test_support::eventually([&] { return !lines_starting(logs, failure).empty(); }));
    EXPECT_EQ(lines_starting(logs, failure), (std::vector<std::string>{failure}));

    auto extension = TypeParam::connect(runtime);
    const auto ack = register_and_ack(*extension, "e");
    const std::string payload = R"({"padding":")" + c.padding + R"(","seq":"x"})";
    const std::string correlation_id = extension->send_payload("heartbeat", payload);
    const auto response = extension->call("no.such.method", Json::object());
    ASSERT_TRUE(response.has_value());
    ASSERT_TRUE(response->error.has_value());
    EXPECT_EQ(response->error->message, "Unknown RPC method: no.such.method");
    const std::string warning = std::string(TypeParam::kParseFailure) + " extension=" + ack.handle +
                                " error=kind=\"heartbeat\" correlation_id=\"" + correlation_id +
                                "\" length=" + std::to_string(payload.size()) +
                                " error=\"invalid type: string \\\"x\\\", expected u64\"";
    EXPECT_EQ(lines_starting(logs, TypeParam::kParseFailure), (std::vector<std::string>{warning}));
  }
}

}  // namespace
}  // namespace agent_runtime::server
