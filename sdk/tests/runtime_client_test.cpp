/*
 * Drives RuntimeClient against FakeRuntime, a scripted runtime that listens both on a Unix socket
 * and on a loopback WebSocket, and checks what the client sends as well as what it makes of each
 * reply. Most tests are parameterized over the two transports, so each expectation must hold for
 * both, and target_of picks the matching target text. Each case builds a fresh FakeRuntime whose
 * script turns every received envelope into actions. It runs client coroutines on a ClientLoop and
 * then reads fake.received(), which lists the envelopes in arrival order with the register
 * envelope first. LogRecorder::fresh is taken before a run, so take() returns only that run's
 * events.
 */
#include "agent_sdk/client/runtime_client.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/message/message.hpp"
#include "support/client_loop.hpp"
#include "support/client_requests.hpp"
#include "support/fake_runtime.hpp"
#include "support/log_recorder.hpp"

namespace agent_sdk::client {
namespace {

using agent_proto::Envelope;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::Message;
using test_support::ClientLoop;
using test_support::FakeAction;
using test_support::FakeRuntime;
using test_support::LoggedEvent;
using test_support::LogRecorder;
using test_support::requests;

// What a test asks of one client: connect, then send requests one after another.
agent_async::Task<ConnectResult> connect_to(std::string target) { co_return co_await RuntimeClient::connect(target); }

// A runtime stream chunk under correlation id "sc". After a request, it ends that request with
// "Expected Response message" rather than being skipped, as the AStreamChunkIsNoReply and
// SuccessiveRequests cases expect.
Envelope stream_chunk() {
  agent_proto::StreamChunkMsg chunk;
  chunk.stream_id = "s-1";
  chunk.data = Json("piece");
  return test_support::runtime_envelope(Message(std::move(chunk)), "sc");
}
// A Response with neither result nor error, under the request's correlation id. After a request it
// yields a null result. In place of RegisterAck it makes the handshake fail as malformed.
Envelope empty_response_to(const Envelope& request) {
  return test_support::runtime_envelope(Message(agent_proto::ResponseMsg{}), request.correlation_id);
}

// Checks the whole FrameworkError. Besides the code and message, every error these tests expect is
// not retryable and carries no details.
void expect_error(const FrameworkError& error, FrameworkErrorCode code, const std::string& message) {
  EXPECT_EQ(error.code, code);
  EXPECT_EQ(error.message, message);
  EXPECT_FALSE(error.retryable);
  EXPECT_FALSE(error.details.has_value());
}

// The transports a parameterized test runs over.
enum class Transport { unix_socket, websocket };

std::string target_of(const FakeRuntime& fake, Transport transport) {
  return transport == Transport::unix_socket ? fake.socket_path().string() : fake.ws_url();
}

// One ClientLoop serves every run within a test, and GetParam gives the transport under test.
class RuntimeClientTest : public ::testing::TestWithParam<Transport> {
 protected:
  std::string target(const FakeRuntime& fake) const { return target_of(fake, GetParam()); }
  ClientLoop loop_;
};

// Each TEST_P runs once per transport, named UnixSocket and WebSocket in the test output.
INSTANTIATE_TEST_SUITE_P(Transports, RuntimeClientTest,
                         ::testing::Values(Transport::unix_socket, Transport::websocket),
                         [](const auto& info) { return info.param == Transport::unix_socket ? "UnixSocket" : "WebSocket"; });

// A handshake that declares nothing. The fake's ack gives the handle "fake-handle", and the
// register envelope is the only one the fake receives.
TEST_P(RuntimeClientTest, RegistersAsAClientThatDeclaresNothing) {
  FakeRuntime fake(test_support::canned_answers({}));
  auto client = loop_.run(connect_to(target(fake)));
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->has_value()) << client->error().text();
  EXPECT_EQ((*client)->handle(), "fake-handle");
  const std::string& id = (*client)->client_id();
  // The client id is the 17-character prefix "agent-cli-client-" followed by 8 lowercase hex
  // digits. That gives 17 + 8 = 25 characters, and find_first_not_of from offset 17 finds nothing
  // outside the hex set.
  EXPECT_EQ(id.size(), 25U);
  EXPECT_TRUE(id.starts_with("agent-cli-client-"));
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 17), std::string::npos);

  const auto received = fake.received();
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].type, "register");
  // The register envelope's source is the client's own id; request envelopes use "client" instead
  // (checked in the next test).
  EXPECT_EQ(received[0].source, id);
  Json expected = Json::parse(R"({"capabilities":{},"permissions":{},"protocol_version":"0.1","version":"0.1.6",
                                  "process_info":{"language":"cpp","sdk_version":"0.1.6"}})");
  // The generated id and this process's pid are the only fields that vary between runs, so they
  // are filled in from the run itself.
  expected["id"] = id;
  expected["process_info"]["pid"] = static_cast<std::uint32_t>(::getpid());
  // The empty capabilities are written in their full form; only their absence of content matters.
  Json payload = received[0].payload;
  ASSERT_TRUE(payload.contains("capabilities"));
  for (const auto& [name, value] : payload["capabilities"].items()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(value.is_null() || value.empty());
  }
  // Once each capability is shown empty, the map is replaced by an empty object so the whole
  // payload compares in one step.
  payload["capabilities"] = Json::object();
  EXPECT_EQ(payload, expected);
}

// Two connections to one fake give different client ids, so the id is not fixed per process or per
// target.
TEST_P(RuntimeClientTest, EveryClientIdIsFresh) {
  FakeRuntime fake(test_support::canned_answers({}));
  auto first = loop_.run(connect_to(target(fake)));
  auto second = loop_.run(connect_to(target(fake)));
  ASSERT_TRUE(first && first->has_value() && second && second->has_value());
  EXPECT_NE((*first)->client_id(), (*second)->client_id());
}

// Each case answers the register envelope in its own way, and connect must fail with exactly that
// code and message. A refusal is passed on as sent. A non-ack reply, an ack that does not parse or
// a closed connection becomes ProtoMalformedMessage or ProtoCodecError.
TEST_P(RuntimeClientTest, HandshakeFailuresReportTheirCause) {
  const FrameworkError refusal(FrameworkErrorCode::AuthenticationRequired, "API key required");
  struct Case {
    std::string name;
    std::function<std::vector<FakeAction>(const Envelope&)> reply;
    FrameworkErrorCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"RefusalInAResponse",
       [&](const Envelope& r) { return std::vector{FakeAction::send(test_support::error_to(r, refusal))}; },
       FrameworkErrorCode::AuthenticationRequired, "API key required"},
      {"ResponseWithoutError",
       [](const Envelope& r) { return std::vector{FakeAction::send(empty_response_to(r))}; },
       FrameworkErrorCode::ProtoMalformedMessage, "RegisterAck replaced with Response but no error body"},
      {"Heartbeat", [](const Envelope&) { return std::vector{FakeAction::send(test_support::heartbeat_envelope())}; },
       FrameworkErrorCode::ProtoMalformedMessage, "Expected RegisterAck after Register"},
      {"Event", [](const Envelope&) { return std::vector{FakeAction::send(test_support::progress_event_envelope())}; },
       FrameworkErrorCode::ProtoMalformedMessage, "Expected RegisterAck after Register"},
      {"AckWithoutHandle",
       [](const Envelope& r) {
         // An envelope of type register_ack with an empty payload. The type is recognized, but
         // parsing fails for lack of `handle`.
         return std::vector{FakeAction::send(Envelope{"register_ack", r.correlation_id, "t", "runtime", Json::object()})};
       },
       FrameworkErrorCode::ProtoMalformedMessage, "Failed to parse RegisterAck: missing field `handle`"},
      {"UnknownKind",
       [](const Envelope& r) {
         // An unknown type. The expected text lists every type the decoder knows, so adding a
         // message type changes this text.
         return std::vector{FakeAction::send(Envelope{"welcome", r.correlation_id, "t", "runtime", Json::object()})};
       },
       FrameworkErrorCode::ProtoMalformedMessage,
       "Failed to parse RegisterAck: unknown variant `welcome`, expected one of `register`, `register_ack`, "
       "`heartbeat`, `shutdown`, `capability_update`, `request`, `response`, `stream_open`, `stream_chunk`, "
       "`stream_steer`, `stream_close`, `event`, `dag_submit`, `dag_status`, `peer_message`, `team_execute`, "
       "`team_status`"},
      {"ConnectionClosed", [](const Envelope&) { return std::vector{FakeAction::close()}; },
       FrameworkErrorCode::ProtoCodecError, "Reader task closed before RegisterAck arrived"},
  };
  // Each case gets its own FakeRuntime, so a connection closed in one case cannot affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntime fake(c.reply);
    auto client = loop_.run(connect_to(target(fake)));
    ASSERT_TRUE(client.has_value());
    ASSERT_FALSE(client->has_value());
    expect_error(client->error(), c.code, c.message);
  }
}

// The request envelope carries the method, the parameters requests() builds ({"asked": method}),
// and timeout_ms 30000 since requests() passes no time limit.
TEST_P(RuntimeClientTest, RequestCarriesItsMethodParametersAndTimeLimit) {
  FakeRuntime fake(test_support::canned_answers({{"runtime.status", Json::parse(R"({"ok":true})")}}));
  auto outcome = loop_.run(requests(target(fake), {"runtime.status"}));
  ASSERT_TRUE(outcome && outcome->has_value());
  ASSERT_EQ((*outcome)->size(), 1U);
  ASSERT_TRUE((**outcome)[0].has_value());
  EXPECT_EQ(*(**outcome)[0], Json::parse(R"({"ok":true})"));
  const auto received = fake.received();
  ASSERT_EQ(received.size(), 2U);
  EXPECT_EQ(received[1].type, "request");
  EXPECT_EQ(received[1].source, "client");
  EXPECT_EQ(received[1].payload,
            Json::parse(R"({"method":"runtime.status","params":{"asked":"runtime.status"},"timeout_ms":30000})"));
}

// For every case the handshake must succeed (outcome holds a value). The reply then decides only
// how the one request "m" ends: with a result or with the listed error.
TEST_P(RuntimeClientTest, WhatArrivesBeforeTheReplyDecidesTheOutcome) {
  struct Case {
    std::string name;
    std::function<std::vector<FakeAction>(const Envelope&)> reply;
    // The result, or the error's code and message.
    std::optional<Json> result;
    // The code and the empty message are unused defaults when `result` is set.
    FrameworkErrorCode code = FrameworkErrorCode::InternalError;
    std::string message;
  };
  const Json answer = Json::parse(R"({"answer":1})");
  const std::vector<Case> cases = {
      {"HeartbeatsAndEventsAreSkipped",
       [&](const Envelope& r) {
         // Heartbeats and events may arrive in any number before the answer. The request still
         // ends on its own Response.
         return std::vector{FakeAction::send(test_support::heartbeat_envelope()),
                            FakeAction::send(test_support::progress_event_envelope()),
                            FakeAction::send(test_support::heartbeat_envelope()),
                            FakeAction::send(test_support::result_to(r, answer))};
       },
       answer, FrameworkErrorCode::InternalError, ""},
      {"AResponseToAnotherRequestIsSkipped",
       [&](const Envelope& r) {
         // A Response under the correlation id "earlier-request" is skipped and logged at debug,
         // as checked after the outcome. The request then takes its own answer.
         return std::vector{FakeAction::send(test_support::runtime_envelope(
                                Message(agent_proto::ResponseMsg{Json("late"), std::nullopt}), "earlier-request")),
                            FakeAction::send(test_support::result_to(r, answer))};
       },
       answer, FrameworkErrorCode::InternalError, ""},
      {"AResponseWithNeitherResultNorErrorIsNull",
       [](const Envelope& r) { return std::vector{FakeAction::send(empty_response_to(r))}; }, Json(nullptr),
       FrameworkErrorCode::InternalError, ""},
      {"AnErrorReplyIsPassedOnUnchanged",
       [](const Envelope& r) {
         // The runtime's error reaches the caller with its code and message as sent, not wrapped
         // in a client error.
         return std::vector{FakeAction::send(test_support::error_to(
             r, FrameworkError(FrameworkErrorCode::RegistryNotFound, "Worker 'w' not found")))};
       },
       std::nullopt, FrameworkErrorCode::RegistryNotFound, "Worker 'w' not found"},
      {"AStreamChunkIsNoReply",
       [](const Envelope&) { return std::vector{FakeAction::send(stream_chunk())}; }, std::nullopt,
       FrameworkErrorCode::ProtoMalformedMessage, "Expected Response message"},
      {"AMalformedResponse",
       [](const Envelope& r) {
         // A response whose `error` is a number. Decoding the payload fails, and its text follows
         // "Failed to parse response: ".
         return std::vector{FakeAction::send(
             Envelope{"response", r.correlation_id, "t", "runtime", Json::parse(R"({"error":5})")})};
       },
       std::nullopt, FrameworkErrorCode::ProtoMalformedMessage,
       "Failed to parse response: invalid type: integer `5`, expected struct FrameworkError"},
      {"TheConnectionEnds", [](const Envelope&) { return std::vector{FakeAction::close()}; }, std::nullopt,
       FrameworkErrorCode::ProtoCodecError, "Runtime connection closed before response arrived"},
      {"EverythingQueuedBeforeTheEndIsRead",
       [&](const Envelope& r) {
         // The close comes after the answer. The client reads the two queued events and the answer
         // before it sees the end, so the request succeeds.
         return std::vector{FakeAction::send(test_support::progress_event_envelope()),
                            FakeAction::send(test_support::progress_event_envelope()),
                            FakeAction::send(test_support::result_to(r, answer)), FakeAction::close()};
       },
       answer, FrameworkErrorCode::InternalError, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder for each case, so the debug event searched below belongs to this case
    // alone.
    LogRecorder& logs = LogRecorder::fresh();
    FakeRuntime fake(test_support::acknowledging(c.reply));
    auto outcome = loop_.run(requests(target(fake), {"m"}));
    ASSERT_TRUE(outcome && outcome->has_value());
    const RequestResult& result = (**outcome)[0];
    if (c.result) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_EQ(*result, *c.result);
    } else {
      ASSERT_FALSE(result.has_value());
      expect_error(result.error(), c.code, c.message);
    }
    // Only this case must leave the skip event.
    if (c.name == "AResponseToAnotherRequestIsSkipped") {
      bool skipped = false;
      for (const auto& logged : logs.take()) {
        if (logged.level == agent_log::Level::debug && logged.target == "agent_sdk" &&
            logged.message == "Skipping a Response to another request") {
          skipped = true;
        }
      }
      EXPECT_TRUE(skipped);
    }
  }
}

TEST_P(RuntimeClientTest, SuccessiveRequestsEachTakeTheirOwnReply) {
  // The first request gets a stream chunk (an error), the second its own answer: the client
  // stays usable after a failed request.
  int requests_seen = 0;
  // requests_seen counts only what the wrapped reply is given. The first request gets a stream
  // chunk, and each later one gets its own method name as its result.
  FakeRuntime fake(test_support::acknowledging([&](const Envelope& r) {
    ++requests_seen;
    if (requests_seen == 1) return std::vector{FakeAction::send(stream_chunk())};
    // The method name as the result shows which request each reply answered, so "second" and
    // "third" prove the replies were not shifted by the failed first request.
    return std::vector{FakeAction::send(test_support::result_to(r, Json(test_support::method_of(r))))};
  }));
  auto outcome = loop_.run(requests(target(fake), {"first", "second", "third"}));
  ASSERT_TRUE(outcome && outcome->has_value());
  ASSERT_EQ((*outcome)->size(), 3U);
  ASSERT_FALSE((**outcome)[0].has_value());
  EXPECT_EQ((**outcome)[0].error().message, "Expected Response message");
  ASSERT_TRUE((**outcome)[1].has_value());
  EXPECT_EQ(*(**outcome)[1], Json("second"));
  ASSERT_TRUE((**outcome)[2].has_value());
  EXPECT_EQ(*(**outcome)[2], Json("third"));
}

TEST_P(RuntimeClientTest, ALostConnectionFailsEveryLaterRequest) {
  // The fake closes the connection as soon as the first request arrives.
  FakeRuntime fake(test_support::acknowledging([](const Envelope&) { return std::vector{FakeAction::close()}; }));
  auto outcome = loop_.run(requests(target(fake), {"first", "second"}));
  ASSERT_TRUE(outcome && outcome->has_value());
  ASSERT_EQ((*outcome)->size(), 2U);
  // The writer still takes the second request (its write is what fails), so both end on the
  // closed incoming queue.
  for (const auto& result : **outcome) {
    ASSERT_FALSE(result.has_value());
    expect_error(result.error(), FrameworkErrorCode::ProtoCodecError, "Runtime connection closed before response arrived");
  }
}

TEST(RuntimeClientTargetTest, TheTargetTextChoosesTheTransport) {
  ClientLoop loop;
  FakeRuntime fake(test_support::canned_answers({}));
  const std::string port = std::to_string(fake.ws_port());
  struct Case {
    std::string target;
    // Empty when the connection succeeds.
    std::string error;
  };
  // The fake's own URL, localhost resolving to the loopback listener, and the socket path each
  // connect.
  const std::vector<Case> cases = {
      {fake.ws_url(), ""},
      {"ws://localhost:" + port, ""},
      {fake.socket_path().string(), ""},
      {"WS://127.0.0.1:" + port + "/",
       "Failed to connect to runtime at 'WS://127.0.0.1:" + port + "/': No such file or directory (os error 2)"},
      {"ws:/127.0.0.1:" + port + "/",
       "Failed to connect to runtime at 'ws:/127.0.0.1:" + port + "/': No such file or directory (os error 2)"},
      {"/nonexistent/quelmo.sock",
       "Failed to connect to runtime at '/nonexistent/quelmo.sock': No such file or directory (os error 2)"},
      // A listener answers on that port, but the client has no TLS.
      {"wss://127.0.0.1:" + port + "/", "Failed to connect to runtime at 'wss://127.0.0.1:" + port +
                                            "/': TLS is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto client = loop.run(connect_to(c.target));
    ASSERT_TRUE(client.has_value());
    if (c.error.empty()) {
      EXPECT_TRUE(client->has_value()) << client->error().text();
    } else {
      ASSERT_FALSE(client->has_value());
      expect_error(client->error(), FrameworkErrorCode::InternalError, c.error);
    }
  }
}

// Connects with an API key; the key travels in the register payload as api_key, as the next test
// checks.
agent_async::Task<ConnectResult> connect_with_key(std::string target, std::string key) {
  co_return co_await RuntimeClient::connect_with_api_key(target, key);
}

TEST(RuntimeClientKeyTest, AKeyInClearToAHostOffThisMachineIsWarnedAbout) {
  ClientLoop loop;
  FakeRuntime fake(test_support::canned_answers({}));
  const std::string port = std::to_string(fake.ws_port());
  const std::string key = "quelmo_0123456789abcdef";
  struct Case {
    std::string target;
    bool warned;
  };
  // 0.0.0.0 reaches the loopback listener on Linux, yet names no loopback address.
  const std::vector<Case> cases = {
      {"ws://0.0.0.0:" + port + "/", true},
      {"ws://127.0.0.1:" + port + "/", false},
      {"ws://localhost:" + port + "/", false},
      {fake.socket_path().string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    LogRecorder& logs = LogRecorder::fresh();
    auto client = loop.run(connect_with_key(c.target, key));
    ASSERT_TRUE(client && client->has_value());
    const auto events = logs.take();
    std::vector<LoggedEvent> warnings;
    for (const auto& logged : events) {
      // The key must appear in no field value and no message, whether the case warns or not.
      for (const auto& [name, value] : logged.fields) EXPECT_EQ(value.find(key), std::string::npos);
      EXPECT_EQ(logged.message.find(key), std::string::npos);
      if (logged.target == "agent_sdk" && logged.level == agent_log::Level::warn) warnings.push_back(logged);
    }
    if (c.warned) {
      ASSERT_EQ(warnings.size(), 1U);
      EXPECT_EQ(warnings[0].message, "API key sent in clear over ws:// to a non-loopback host");
      EXPECT_EQ(warnings[0].fields, (std::vector<std::pair<std::string, std::string>>{{"host", "0.0.0.0"}}));
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    // The key still reaches the runtime. The last received envelope is the register envelope here,
    // since no request follows it.
    EXPECT_EQ(fake.received().back().payload["api_key"], key);
  }
}

// One named request and what it must send.
struct NamedCase {
  std::string name;
  // call runs one named method on a connected client. method and params (JSON text) are what the
  // fake must then receive.
  std::function<agent_async::Task<RequestResult>(RuntimeClient&)> call;
  std::string method;
  std::string params;
};

// A failed connection comes back as the outer error, and the call's own outcome as the inner
// RequestResult.
agent_async::Task<std::expected<RequestResult, FrameworkError>> named(std::string target, NamedCase c) {
  auto client = co_await RuntimeClient::connect(target);
  if (!client) co_return std::unexpected(std::move(client).error());
  auto result = co_await c.call(*client);
  co_return result;
}

// Each named method sends its own method name with only the arguments given. A nullopt argument is
// left out of params, so the bare calls send {}.
TEST(RuntimeClientNamedRequestTest, EachSendsItsMethodWithTheGivenParameters) {
  using std::nullopt;
  const std::vector<NamedCase> cases = {
      {"ScheduleListBare", [](RuntimeClient& c) { return c.schedule_list(nullopt, nullopt); }, "schedule.list", "{}"},
      {"ScheduleListFull", [](RuntimeClient& c) { return c.schedule_list("declared", "t1"); }, "schedule.list",
       R"({"source":"declared","tenant_id":"t1"})"},
      {"ScheduleTrigger", [](RuntimeClient& c) { return c.schedule_trigger("nightly", nullopt); }, "schedule.trigger",
       R"({"name":"nightly"})"},
      {"WebhookList", [](RuntimeClient& c) { return c.webhook_list(nullopt, "t2"); }, "webhook.list",
       R"({"tenant_id":"t2"})"},
      {"EventSubscribeList", [](RuntimeClient& c) { return c.event_subscribe_list("t", "n", 7); },
       "event.subscribe_list", R"({"limit":7,"name":"n","tenant_id":"t"})"},
      {"EventSubscribersActive", [](RuntimeClient& c) { return c.event_subscribers_active("orders"); },
       "event.subscribers_active", R"({"name":"orders"})"},
      {"PublishEvent",
       [](RuntimeClient& c) { return c.publish_event("orders", Json::parse(R"([1,{"b":2}])"), "k-1", nullopt); },
       "event.publish", R"({"idempotency_key":"k-1","name":"orders","payload":[1,{"b":2}]})"},
      {"ConversationList", [](RuntimeClient& c) { return c.conversation_list(nullopt); }, "conversation.list_active",
       "{}"},
      {"ConversationDescribe", [](RuntimeClient& c) { return c.conversation_describe("room", "t"); },
       "conversation.describe", R"({"name":"room","tenant_id":"t"})"},
      {"ConversationTerminate", [](RuntimeClient& c) { return c.conversation_terminate("room", nullopt); },
       "conversation.terminate", R"({"name":"room"})"},
      {"ListModels", [](RuntimeClient& c) { return c.list_models(); }, "provider.list_models", "{}"},
      {"VisualizeTeam", [](RuntimeClient& c) { return c.visualize_team("crew", "dot"); }, "registry.team_visualize",
       R"({"format":"dot","team":"crew"})"},
  };
  ClientLoop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The canned answer is keyed by the expected method, so a call that sent another method name
    // would get RegistryNotFound instead of "done".
    FakeRuntime fake(test_support::canned_answers({{c.method, Json("done")}}));
    auto outcome = loop.run(named(fake.socket_path().string(), c));
    ASSERT_TRUE(outcome && outcome->has_value());
    ASSERT_TRUE((*outcome)->has_value());
    EXPECT_EQ(***outcome, Json("done"));
    const auto received = fake.received();
    ASSERT_EQ(received.size(), 2U);
    EXPECT_EQ(received[1].payload["method"], c.method);
    EXPECT_EQ(received[1].payload["params"], Json::parse(c.params));
  }
}

}  // namespace
}  // namespace agent_sdk::client
