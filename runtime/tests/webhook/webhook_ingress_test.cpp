// The webhook ingress of a started runtime on a manual clock, called with real HTTP requests on
// loopback, signed with a test secret; a stand-in extension declares webhooks, serves their
// workers and subscribes to the webhook events. What each call is answered, what it runs with,
// what it records (metrics, events, replay values, `last_fired_at`), the signature, the routes,
// the warnings of the start and the shutdown.

#include "agent_runtime/webhook/webhook_server.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_crypto/mac.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_runtime/webhook/runtime_webhook_dispatch.hpp"
#include "schedule/schedule_runtime.hpp"
#include "support/curl.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/instants.hpp"
#include "support/log_capture.hpp"
#include "support/held_pool.hpp"
#include "support/server_for_tests.hpp"
#include "support/socket_runtime.hpp"
#include "support/stand_in_extension.hpp"
#include "support/workflow_fixture.hpp"

namespace agent_runtime::webhook {
namespace {

using namespace std::chrono_literals;
using agent_proto::Json;
using agent_proto::test_support::LogCapture;
using test_support::at;
using test_support::ClientAnswer;
using test_support::expect_exact;
using test_support::ScheduleRuntime;
using test_support::ScriptedReply;
using test_support::ScriptedStandIn;

constexpr std::string_view kSecret = "test-secret";

// "sha256=" and the code of `body` under `secret`.
std::string signature_of(std::string_view body, std::string_view secret = kSecret) {
  return "sha256=" + agent_crypto::mac::hmac_sha256_hex(secret, body).value_or("");
}

// One HTTP call to the ingress.
struct Call {
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string method = "POST";
  // Signed with the test secret unless a signature header is given or `sign` is off.
  bool sign = true;
};

// The answer's status and its JSON body (null when it has none).
struct Answer {
  unsigned status = 0;
  Json body;
  std::string head;
};

Answer answer_of(const ClientAnswer& raw) {
  Answer answer;
  answer.head = raw.head;
  if (raw.head.size() >= 12) answer.status = static_cast<unsigned>(std::stoul(raw.head.substr(9, 3)));
  auto parsed = agent_proto::json::parse(raw.body);
  answer.body = parsed ? std::move(*parsed) : Json(nullptr);
  return answer;
}

std::string request_text(const Call& call) {
  std::string text = call.method + " " + call.target + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n";
  for (const auto& [name, value] : call.headers) text += name + ": " + value + "\r\n";
  if (call.sign) text += "X-Quelmo-Signature: " + signature_of(call.body) + "\r\n";
  text += "Content-Length: " + std::to_string(call.body.size()) + "\r\n\r\n" + call.body;
  return text;
}

// Workers "ingest" (answers {"ok": true}) and "hold" (answers when the test releases it).
ScriptedReply reply_to(const agent_proto::RequestMsg& request) {
  if (request.params.value("worker_name", "") == "hold") return ScriptedReply::held(Json{{"held", true}});
  return ScriptedReply::result(Json{{"ok", true}});
}

Json webhook_json(std::string_view name, std::string_view target, Json extra = Json::object()) {
  Json webhook{{"name", name}, {"target", target}};
  for (auto& [key, value] : extra.items()) webhook[key] = value;
  return webhook;
}

// The capabilities of the stand-in: the two workers, the declared webhooks (one of them over a
// worker nobody serves, whose run cannot start) and a subscription to every webhook event.
Json ingress_capabilities() {
  Json workers = Json::array();
  for (const auto* name : {"ingest", "hold"}) {
    workers.push_back(test_support::worker_json(name, Json{{"concurrency", 8}}));
  }
  Json capabilities = test_support::capabilities_json(std::move(workers));
  capabilities["events_subscribe"] = Json::array({"webhook.*"});
  capabilities["webhooks"] = Json::array(
      {webhook_json("orders", "ingest", Json{{"dedupe_header", "X-Delivery-Id"}, {"dedupe_ttl_secs", 60}}),
       webhook_json("sync-orders", "ingest", Json{{"response_mode", "sync"}, {"timeout_ms", 5000}}),
       webhook_json("sync-fail", "absent",
                    Json{{"response_mode", "sync"}, {"timeout_ms", 5000}, {"dedupe_header", "X-Delivery-Id"}}),
       webhook_json("sync-slow", "hold", Json{{"response_mode", "sync"}, {"timeout_ms", 20000}})});
  return capabilities;
}

// A started runtime with the test secret (unless `secret` is empty), the body limit 1024 and the
// sync ceiling 10 s, dynamic webhooks "events" of tenants "acme" and "beta" and a "broken" one of
// "default" without targets, and the stand-in connected.
class WebhookIngressTest : public testing::Test {
 protected:
  explicit WebhookIngressTest(std::string secret = std::string(kSecret))
      : runtime_(
            at("2025-03-01T09:00:00Z"),
            [](config::RuntimeConfig& config) {
              config.webhook_ingress.max_body_bytes = 1024;
              config.webhook_ingress.max_sync_timeout_ms = 10000;
            },
            nullptr,
            [secret = std::move(secret)](server::RuntimeServer server) mutable {
              return std::move(server).with_webhook_secret(agent_crypto::secret::Secret::from_string(std::move(secret)));
            }) {}

  void SetUp() override {
    ASSERT_TRUE(runtime_.start());
    port_ = runtime_.webhook_port();
    ASSERT_NE(port_, 0);
    for (const auto* tenant : {"acme", "beta"}) {
      DynamicWebhookSpec spec;
      spec.target = "ingest";
      spec.dedupe_header = "X-Delivery-Id";
      ASSERT_TRUE(create_dynamic(tenant, "events", spec));
    }
    ASSERT_TRUE(create_dynamic("default", "broken", DynamicWebhookSpec{}));
    extension_.emplace(runtime_.socket_path(), "ext", ingress_capabilities(), reply_to);
  }

  bool create_dynamic(std::string tenant, std::string name, DynamicWebhookSpec spec) {
    auto created = runtime_.run(runtime_.server().dynamic_webhook_store()->create(std::move(tenant), std::move(name),
                                                                                 std::move(spec), std::nullopt));
    return created && created->has_value();
  }

  Answer call(const Call& call) {
    test_support::Client client(port_);
    client.send(request_text(call));
    return answer_of(client.read_answer());
  }

  std::uint64_t received(std::string_view name) {
    return runtime_.metrics().inner().webhooks_received->with_label_values({name}).value();
  }
  std::uint64_t rejected(std::string_view name, std::string_view reason) {
    return runtime_.metrics().inner().webhooks_rejected->with_label_values({name, reason}).value();
  }
  std::int64_t in_flight(std::string_view name) {
    return runtime_.metrics().inner().webhooks_in_flight->with_label_values({name}).value();
  }
  // The worker requests the stand-in got.
  std::size_t runs() const { return extension_->requests().size(); }

  ScheduleRuntime runtime_;
  std::uint16_t port_ = 0;
  std::optional<ScriptedStandIn> extension_;
};

// Every answer of a webhook call with its status and body, and what each counts.
TEST_F(WebhookIngressTest, AnswersEveryCase) {
  const Answer unknown = call({"/webhooks/nope", "{}", {}});
  EXPECT_EQ(unknown.status, 404U);
  expect_exact(unknown.body, Json{{"code", "RegistryNotFound"}, {"details", Json{{"webhook", "nope"}}}, {"error", "unknown_webhook"}});
  EXPECT_EQ(received("_unknown"), 1U);
  EXPECT_EQ(rejected("_unknown", "unknown_webhook"), 1U);
  EXPECT_EQ(received("nope"), 0U);

  const Answer at_limit = call({"/webhooks/orders", std::string(1024, 'b'), {}});
  EXPECT_EQ(at_limit.status, 202U);
  {
    const LogCapture logs(agent_log::Level::warn);
    const Answer over = call({"/webhooks/orders", std::string(1025, 'b'), {}});
    EXPECT_EQ(over.status, 413U);
    expect_exact(over.body, Json{{"error", "body_too_large"}, {"max_body_bytes", 1024}});
    EXPECT_EQ(rejected("orders", "body_too_large"), 1U);
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].target, "agent_runtime::webhook::server");
    EXPECT_EQ(lines[0].message, "webhook body read failed");
    EXPECT_EQ(lines[0].text, "webhook body read failed err=body longer than the limit webhook=orders");
  }

  const Answer queued = call({"/webhooks/orders", "{}", {{"X-Delivery-Id", "d-1"}}});
  EXPECT_EQ(queued.status, 202U);
  const std::string dag_id = queued.body.value("dag_id", "");
  EXPECT_EQ(dag_id.rfind("dag-wh-", 0), 0U) << dag_id;
  EXPECT_EQ(dag_id.size(), 39U);
  expect_exact(queued.body, Json{{"dag_id", dag_id}, {"status", "queued"}, {"webhook", "orders"}});
  const Answer duplicate = call({"/webhooks/orders", "{}", {{"X-Delivery-Id", "d-1"}}});
  EXPECT_EQ(duplicate.status, 200U);
  expect_exact(duplicate.body, Json{{"idempotency_value", "d-1"}, {"status", "duplicate"}, {"webhook", "orders"}});
  EXPECT_EQ(rejected("orders", "replay"), 1U);

  const Answer completed = call({"/webhooks/sync-orders", R"({"n":1})", {}});
  EXPECT_EQ(completed.status, 200U);
  expect_exact(completed.body, Json{{"dag_id", completed.body.value("dag_id", "")},
                                    {"result", completed.body.at("result")},
                                    {"status", "completed"},
                                    {"webhook", "sync-orders"}});
  EXPECT_TRUE(completed.body.at("result").is_object()) << completed.body.dump();

  const Answer failed = call({"/webhooks/sync-fail", "{}", {}});
  EXPECT_EQ(failed.status, 500U);
  EXPECT_EQ(failed.body.value("error", ""), "dispatch_failed");
  EXPECT_EQ(failed.body.value("code", ""), "WebhookDispatchFailed");
  EXPECT_EQ(failed.body.value("reason", ""),
            "submission failed: [RegistryNotFound] Submission target 'absent' is neither a registered worker nor a "
            "registered team.");

  const Answer refused = call({"/webhooks/broken", "{}", {}});
  EXPECT_EQ(refused.status, 500U);
  expect_exact(refused.body, Json{{"code", "WebhookDispatchFailed"},
                                  {"error", "dispatch_failed"},
                                  {"reason", "webhook 'broken' has no target or worker_list (registry invariant violated)"}});
  EXPECT_EQ(rejected("sync-fail", "dispatch_failed"), 1U);
  EXPECT_EQ(rejected("broken", "dispatch_failed"), 1U);
  EXPECT_EQ(received("orders"), 4U);

  // Every run has ended; the gauges are back.
  ASSERT_TRUE(test_support::eventually([&] { return in_flight("orders") == 0 && in_flight("sync-fail") == 0; }));
  EXPECT_EQ(in_flight("broken"), 0);
}

// A sync call waits at most the ceiling and answers its own time limit; the run goes on and the
// gauge goes back when it ends.
TEST_F(WebhookIngressTest, ASyncCallTimesOutAtTheCeiling) {
  test_support::Client client(port_);
  client.send(request_text({"/webhooks/sync-slow", "{}", {}}));
  ASSERT_TRUE(extension_->wait_for_requests(1));
  ASSERT_TRUE(runtime_.sleeping(1));
  EXPECT_EQ(in_flight("sync-slow"), 1);
  runtime_.clock().advance(9999ms);
  ASSERT_TRUE(runtime_.sleeping(1));
  runtime_.clock().advance(1ms);
  const Answer timed_out = answer_of(client.read_answer());
  EXPECT_EQ(timed_out.status, 504U);
  const Json partial{{"reason", "sync_timeout_exceeded"}, {"status", "timed_out"}, {"timeout_ms", 20000}};
  expect_exact(timed_out.body, Json{{"dag_id", extension_->requests().at(0).params.value("dag_id", "")},
                                    {"partial", partial},
                                    {"status", "timed_out"},
                                    {"timeout_ms", 20000},
                                    {"webhook", "sync-slow"}});
  EXPECT_EQ(in_flight("sync-slow"), 1);
  extension_->release_held();
  ASSERT_TRUE(test_support::eventually([&] { return in_flight("sync-slow") == 0; }));
  EXPECT_EQ(rejected("sync-slow", "dispatch_failed"), 0U);
}

// The run's input is the request taken apart: the query as form pairs (the last of a name
// winning), the plain header values by lower-case name (the last winning), the body as text and
// as JSON; the run carries the delivery id as its own.
TEST_F(WebhookIngressTest, TheRunGetsTheRequestTakenApart) {
  struct Case {
    std::string name;
    std::string body;
    Json body_text;
    Json body_json;
  };
  const std::vector<Case> cases = {
      {"Json", R"({"a":[1,2]})", Json(R"({"a":[1,2]})"), Json{{"a", Json::array({1, 2})}}},
      {"Empty", "", Json(""), Json(nullptr)},
      {"NotJson", "a=1", Json("a=1"), Json(nullptr)},
      {"NotUtf8", "\xff\xfe", Json(nullptr), Json(nullptr)},
      {"TooDeep", std::string(200, '[') + std::string(200, ']'), Json(std::string(200, '[') + std::string(200, ']')),
       Json(nullptr)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Answer answer = call({"/webhooks/orders?a=1&b=x+y&a=2&c=%C3%A9", c.body,
                                {{"X-Two", "one"}, {"x-two", "two"}, {"X-Odd", "caf\xc3\xa9"}}});
    ASSERT_EQ(answer.status, 202U);
    ASSERT_TRUE(extension_->wait_for_requests(i + 1));
    const agent_proto::RequestMsg request = extension_->requests().at(i);
    EXPECT_EQ(request.params.value("dag_id", ""), answer.body.value("dag_id", ""));
    const Json& input = request.params.at("input");
    EXPECT_EQ(input.value("method", ""), "POST");
    EXPECT_EQ(input.value("path", ""), "/webhooks/orders");
    expect_exact(input.at("query"), Json{{"a", "2"}, {"b", "x y"}, {"c", "\xc3\xa9"}});
    const Json& headers = input.at("headers");
    EXPECT_EQ(headers.value("x-two", ""), "two");
    EXPECT_FALSE(headers.contains("x-odd"));
    EXPECT_EQ(headers.value("host", ""), "test");
    EXPECT_EQ(headers.value("x-quelmo-signature", ""), signature_of(c.body));
    expect_exact(input.at("body"), c.body_text);
    expect_exact(input.at("body_json"), c.body_json);
    EXPECT_EQ(input.size(), 6U);
  }
}

// The events of one call reach the subscribed extension and telemetry; a dynamic webhook's
// `last_fired_at` is stamped once its run has ended.
TEST_F(WebhookIngressTest, EventsAndTheStampOfADynamicWebhook) {
  auto telemetry = runtime_.telemetry().subscribe();
  runtime_.clock().set_wall(at("2025-03-01T10:00:00Z"));
  const Answer answer = call({"/webhooks/acme/events", "{}", {{"X-Delivery-Id", "e-1"}}});
  ASSERT_EQ(answer.status, 202U);
  const std::string dag_id = answer.body.value("dag_id", "");
  ASSERT_TRUE(extension_->wait_for_events("webhook_dispatched", 1));
  expect_exact(extension_->events_of("webhook_received").at(0).data,
               Json{{"idempotency_value", "e-1"}, {"method", "POST"}, {"path", "/webhooks/acme/events"}, {"webhook", "events"}});
  expect_exact(extension_->events_of("webhook_dispatched").at(0).data,
               Json{{"dag_id", dag_id}, {"idempotency_value", "e-1"}, {"response_mode", "async"}, {"webhook", "events"}});
  EXPECT_EQ(extension_->events_of("webhook_dispatched").at(0).category, agent_proto::EventCategory::webhook);
  const auto recorded = runtime_.telemetry_events(telemetry, "webhook_received", 1);
  ASSERT_EQ(recorded.size(), 1U);
  EXPECT_EQ(recorded[0].data.value("webhook", ""), "events");

  const Answer replay = call({"/webhooks/acme/events", "{}", {{"X-Delivery-Id", "e-1"}}});
  EXPECT_EQ(replay.status, 200U);
  ASSERT_TRUE(extension_->wait_for_events("webhook_replay_dropped", 1));
  expect_exact(extension_->events_of("webhook_replay_dropped").at(0).data,
               Json{{"idempotency_value", "e-1"}, {"webhook", "events"}});

  ASSERT_TRUE(test_support::eventually([&] {
    auto entry = runtime_.run(runtime_.server().dynamic_webhook_store()->get("acme", "events"));
    return entry && *entry && (*entry)->last_fired_at == at("2025-03-01T10:00:00Z");
  }));
  EXPECT_EQ(in_flight("events"), 0);
}

// Replays, in order: a value is a replay within the webhook's window and fresh after it; one
// value on two tenants' webhooks of one name is no replay (each is its own webhook); a call
// without the header is never one; a call answered 500 forgets its value, so the retry runs.
TEST_F(WebhookIngressTest, ReplaysAreTheWebhooksOwn) {
  EXPECT_EQ(call({"/webhooks/orders", "{}", {{"X-Delivery-Id", "k"}}}).status, 202U);
  EXPECT_EQ(call({"/webhooks/orders", "{}", {{"X-Delivery-Id", "k"}}}).status, 200U);
  runtime_.clock().advance(60s);
  EXPECT_EQ(call({"/webhooks/orders", "{}", {{"x-delivery-id", "k"}}}).status, 202U);
  EXPECT_EQ(call({"/webhooks/orders", "{}", {}}).status, 202U);
  EXPECT_EQ(call({"/webhooks/orders", "{}", {}}).status, 202U);

  EXPECT_EQ(call({"/webhooks/acme/events", "{}", {{"X-Delivery-Id", "shared"}}}).status, 202U);
  EXPECT_EQ(call({"/webhooks/beta/events", "{}", {{"X-Delivery-Id", "shared"}}}).status, 202U);
  EXPECT_EQ(call({"/webhooks/beta/events", "{}", {{"X-Delivery-Id", "shared"}}}).status, 200U);

  EXPECT_EQ(call({"/webhooks/sync-fail", "{}", {{"X-Delivery-Id", "retry"}}}).status, 500U);
  EXPECT_EQ(call({"/webhooks/sync-fail", "{}", {{"X-Delivery-Id", "retry"}}}).status, 500U);
  EXPECT_EQ(rejected("sync-fail", "dispatch_failed"), 2U);
  EXPECT_EQ(rejected("sync-fail", "replay"), 0U);
}

// The signature of a call: only "sha256=" and the code of the exact body under the secret lets it
// through; a refused call is counted, runs nothing, emits nothing and records no value.
TEST_F(WebhookIngressTest, RefusesCallsWithoutTheRightSignature) {
  const std::string body = R"({"amount":10})";
  struct Case {
    std::string name;
    std::optional<std::string> signature;  // none: no header
    unsigned status;
  };
  std::string upper = signature_of(body);
  for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  const std::vector<Case> cases = {
      {"Missing", std::nullopt, 401},
      {"OtherSecret", signature_of(body, "other"), 401},
      {"TamperedBody", signature_of(R"({"amount":99})"), 401},
      {"OtherPrefix", "sha1=" + signature_of(body).substr(7), 401},
      {"Truncated", signature_of(body).substr(0, 70), 401},
      {"NoPrefix", signature_of(body).substr(7), 401},
      {"UpperCaseHex", upper, 202},
      {"Valid", signature_of(body), 202},
  };
  // Every accepted call runs once; the runs are counted when they have reached the stand-in.
  std::size_t accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Call unsigned_call{"/webhooks/orders", body, {{"X-Delivery-Id", c.name}}};
    unsigned_call.sign = false;
    if (c.signature) unsigned_call.headers.emplace_back("X-Quelmo-Signature", *c.signature);
    const Answer answer = call(unsigned_call);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 401) {
      expect_exact(answer.body, Json{{"error", "invalid_signature"}});
      // Its value was not recorded: the signed call with it runs.
      EXPECT_EQ(call({"/webhooks/orders", body, {{"X-Delivery-Id", c.name}}}).status, 202U);
    }
    ++accepted;
    ASSERT_TRUE(extension_->wait_for_requests(accepted));
    EXPECT_EQ(runs(), accepted);
  }
  EXPECT_EQ(rejected("orders", "invalid_signature"), 6U);
  EXPECT_TRUE(extension_->events_of("webhook_replay_dropped").empty());
  ASSERT_TRUE(extension_->wait_for_events("webhook_received", 8));
  EXPECT_EQ(extension_->events_of("webhook_received").size(), 8U);
}

// The routes: the health probe, the fixed path outranking the parameter, the tenant "_health",
// decoded parameters and the framework's answers; a declared webhook is found under any tenant,
// a dynamic one only under its own; a name no webhook has is refused without its body being read.
TEST_F(WebhookIngressTest, RoutesAndLookups) {
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    unsigned status;
    Json body;  // null: not checked (an empty body is checked as the empty text)
  };
  const Json unknown_events{{"code", "RegistryNotFound"}, {"details", Json{{"webhook", "events"}}}, {"error", "unknown_webhook"}};
  const std::vector<Case> cases = {
      {"Health", "GET", "/webhooks/_health", 200, Json{{"status", "ok"}}},
      {"PostOnHealth", "POST", "/webhooks/_health", 405, nullptr},
      {"GetOnAWebhook", "GET", "/webhooks/orders", 405, nullptr},
      {"HealthTenant", "POST", "/webhooks/_health/orders", 404, Json{{"error", "unknown_webhook"}}},
      {"ThreeSegments", "POST", "/webhooks/a/b/c", 404, nullptr},
      {"BadEscape", "POST", "/webhooks/a%zz", 400, nullptr},
      {"EscapedSlash", "POST", "/webhooks/a%2Fb", 404,
       Json{{"code", "RegistryNotFound"}, {"details", Json{{"webhook", "a/b"}}}, {"error", "unknown_webhook"}}},
      {"DeclaredUnderATenant", "POST", "/webhooks/zeta/orders", 202, nullptr},
      {"DynamicUnderItsTenant", "POST", "/webhooks/acme/events", 202, nullptr},
      {"DynamicWithoutItsTenant", "POST", "/webhooks/events", 404, unknown_events},
      {"DynamicUnderAnotherTenant", "POST", "/webhooks/zeta/events", 404, unknown_events},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Call request{c.target, "{}", {}};
    request.method = c.method;
    const Answer answer = call(request);
    EXPECT_EQ(answer.status, c.status) << answer.head;
    if (!c.body.is_null()) expect_exact(answer.body, c.body);
  }
  EXPECT_EQ(received("_health"), 0U);
  EXPECT_EQ(received("_unknown"), 3U);

  // A huge body announced to an unknown name is never read: the answer comes at once.
  test_support::Client client(port_);
  client.send("POST /webhooks/nope HTTP/1.1\r\nHost: test\r\nContent-Length: 100000000\r\n\r\n");
  const ClientAnswer refused = client.read_answer(true);
  EXPECT_TRUE(refused.head.starts_with("HTTP/1.1 404")) << refused.head;
  EXPECT_TRUE(refused.closed);
}

// Shutdown ends at once when nothing is in progress.
TEST_F(WebhookIngressTest, ShutdownEndsAtOnceWhenIdle) {
  auto ended = runtime_.begin_shutdown();
  EXPECT_EQ(ended.wait_for(ScheduleRuntime::kBound), std::future_status::ready);
  EXPECT_THROW(test_support::Client{port_}, boost::system::system_error);
}

// Shutdown waits for a sync call in progress and ends once it has been answered.
TEST_F(WebhookIngressTest, ShutdownWaitsForASyncCall) {
  test_support::Client client(port_);
  client.send(request_text({"/webhooks/sync-slow", "{}", {}}));
  ASSERT_TRUE(extension_->wait_for_requests(1));
  ASSERT_TRUE(runtime_.sleeping(1));
  auto ended = runtime_.begin_shutdown();
  EXPECT_EQ(ended.wait_for(200ms), std::future_status::timeout);
  runtime_.clock().advance(10s);
  EXPECT_EQ(answer_of(client.read_answer()).status, 504U);
  EXPECT_EQ(ended.wait_for(ScheduleRuntime::kBound), std::future_status::ready);
  extension_->release_held();
}

// A client that stalls in the middle of its body is cut at the listener's time limit, while a
// sync call on the same listener waits longer, on the clock, for its run.
TEST_F(WebhookIngressTest, AStalledBodyIsCutWhileASyncCallWaits) {
  WebhookServerState state;
  auto config = std::make_shared<config::WebhookIngressConfig>(runtime_.server().config().webhook_ingress);
  state.config = config;
  state.dispatch = std::make_shared<RuntimeWebhookDispatch>(runtime_.shared_server());
  state.dedupe = std::make_shared<InMemoryDedupeStore>(10, runtime_.server().clock());
  state.secret = runtime_.server().webhook_secret();
  state.clock = runtime_.server().clock();
  http::HttpLimits limits;
  limits.io_timeout = 200ms;
  auto bound = runtime_.run(bind_webhook_ingress_with_hitl(std::move(state), limits));
  ASSERT_TRUE(bound && bound->has_value());
  port_ = (*bound)->local_address().port;

  test_support::Client waiting(port_);
  waiting.send(request_text({"/webhooks/sync-slow", "{}", {}}));
  ASSERT_TRUE(extension_->wait_for_requests(1));
  test_support::Client stalled(port_);
  stalled.send("POST /webhooks/orders HTTP/1.1\r\nHost: test\r\nContent-Length: 100\r\n\r\nabc");
  EXPECT_TRUE(stalled.at_end());
  EXPECT_TRUE(test_support::eventually([&] { return rejected("orders", "body_too_large") == 1; }));

  ASSERT_TRUE(runtime_.sleeping(1));
  runtime_.clock().advance(10s);
  EXPECT_EQ(answer_of(waiting.read_answer()).status, 504U);
  extension_->release_held();
  EXPECT_TRUE(runtime_.run_void((*bound)->shutdown()));
}

class UnsignedIngressTest : public WebhookIngressTest {
 protected:
  UnsignedIngressTest() : WebhookIngressTest("") {}
};

// Without a secret calls are accepted unsigned, and a signature header changes nothing.
TEST_F(UnsignedIngressTest, AcceptsCallsWithoutASignature) {
  Call unsigned_call{"/webhooks/orders", "{}", {}};
  unsigned_call.sign = false;
  EXPECT_EQ(call(unsigned_call).status, 202U);
  unsigned_call.headers.emplace_back("X-Quelmo-Signature", "sha256=00");
  EXPECT_EQ(call(unsigned_call).status, 202U);
}

// Deliveries made with curl, so that each carries a real client's Host header and its own path,
// to workers of an extension that declares no permissions ("plain": "ingest", "hold") and of one
// that declares the network host "elsewhere.example" ("wide": "fetch"). No secret is set.
class WebhookPermissionTest : public testing::Test {
 protected:
  WebhookPermissionTest()
      : runtime_(at("2025-03-01T09:00:00Z"), [](config::RuntimeConfig& config) {
          config.webhook_ingress.max_sync_timeout_ms = 10000;
        }) {}

  void SetUp() override {
    ASSERT_TRUE(runtime_.start());
    port_ = runtime_.webhook_port();
    ASSERT_NE(port_, 0);
    using Mode = agent_proto::WebhookResponseMode;
    for (const auto& [name, mode] : {std::pair{"events", Mode::async}, std::pair{"sync-events", Mode::sync}}) {
      DynamicWebhookSpec spec;
      spec.target = "ingest";
      spec.response_mode = mode;
      auto created = runtime_.run(runtime_.server().dynamic_webhook_store()->create("default", name, std::move(spec),
                                                                                   std::nullopt));
      ASSERT_TRUE(created && created->has_value());
    }
    Json plain = test_support::capabilities_json(
        Json::array({test_support::worker_json("ingest"), test_support::worker_json("hold")}));
    plain["webhooks"] = Json::array({webhook_json("orders", "ingest"),
                                     webhook_json("sync-orders", "ingest", Json{{"response_mode", "sync"}, {"timeout_ms", 5000}}),
                                     webhook_json("sync-slow", "hold", Json{{"response_mode", "sync"}, {"timeout_ms", 20000}})});
    plain_.emplace(runtime_.socket_path(), "plain", plain, reply_to);
    Json wide = test_support::capabilities_json(Json::array({test_support::worker_json("fetch")}));
    wide["webhooks"] = Json::array({webhook_json("sync-fetch", "fetch", Json{{"response_mode", "sync"}, {"timeout_ms", 5000}})});
    wide_.emplace(runtime_.socket_path(), "wide", wide, reply_to, Json{{"network", Json::array({"elsewhere.example"})}});
  }

  // A POST of `body` to "/webhooks/{name}" with curl.
  test_support::CurlAnswer post(std::string_view name, std::string body) {
    return test_support::curl("http://127.0.0.1:" + std::to_string(port_) + "/webhooks/" + std::string(name),
                              {"--request", "POST", "--header", "Content-Type: application/json", "--data-binary",
                               std::move(body)});
  }

  // The JSON body of `answer`, or null.
  static Json body_of(const test_support::CurlAnswer& answer) {
    auto parsed = agent_proto::json::parse(answer.body);
    return parsed ? std::move(*parsed) : Json(nullptr);
  }

  ScheduleRuntime runtime_;
  std::uint16_t port_ = 0;
  std::optional<ScriptedStandIn> plain_;
  std::optional<ScriptedStandIn> wide_;
};

// A delivery's request line and headers (the Host header is a network reference, the path a file
// path) do not count against the worker's permissions; its body does, wherever it reaches the
// worker's input.
TEST_F(WebhookPermissionTest, TheRequestItselfIsNoReferenceOfTheWorker) {
  // Asynchronous, declared and dynamic: each run reaches the worker with the request taken apart,
  // and ends (its gauge is back).
  std::size_t calls = 0;
  for (const std::string_view name : {"orders", "events"}) {
    SCOPED_TRACE(name);
    const auto queued = post(name, R"({"order":7})");
    EXPECT_EQ(queued.status, 202U) << queued.head << queued.body;
    ASSERT_TRUE(plain_->wait_for_requests(++calls));
    const Json input = plain_->requests().back().params.at("input");
    EXPECT_EQ(input.at("headers").value("host", ""), "127.0.0.1:" + std::to_string(port_));
    EXPECT_EQ(input.value("path", ""), "/webhooks/" + std::string(name));
    expect_exact(input.at("body_json"), Json{{"order", 7}});
    ASSERT_TRUE(test_support::eventually([&] {
      return runtime_.metrics().inner().webhooks_in_flight->with_label_values({name}).value() == 0;
    }));
  }

  // Synchronous, declared and dynamic: the run's result, with the worker's output.
  for (const std::string_view name : {"sync-orders", "sync-events"}) {
    SCOPED_TRACE(name);
    const auto completed = post(name, R"({"order":8})");
    EXPECT_EQ(completed.status, 200U) << completed.body;
    const Json answer = body_of(completed);
    EXPECT_EQ(answer.value("status", ""), "completed");
    const Json& result = answer.at("result");
    EXPECT_EQ(result.value("status", ""), "completed") << result.dump();
    expect_exact(result.at("node_results").at("ingest"), Json{{"ok", true}});
    ++calls;
  }

  // A body naming a host outside the declarations is refused as any input is: the run fails at the
  // check and the worker is never asked.
  const auto refused = post("sync-orders", R"({"url":"https://elsewhere.example/x"})");
  EXPECT_EQ(refused.status, 200U) << refused.body;
  const Json failed = body_of(refused).at("result");
  EXPECT_EQ(failed.value("status", ""), "failed") << failed.dump();
  const Json& error = failed.at("node_errors").at("ingest");
  EXPECT_EQ(error.value("code", ""), "WORKER_PERMISSION_DENIED");
  EXPECT_EQ(error.value("message", ""), "worker.ingest references network 'elsewhere.example' outside declared permissions");
  expect_exact(error.at("details"), Json{{"declared", Json::array()},
                                         {"kind", "network"},
                                         {"subject", "worker.ingest"},
                                         {"value", "elsewhere.example"}});
  EXPECT_EQ(plain_->requests().size(), calls);

  // The same body to a worker whose extension declares that host runs.
  const auto allowed = post("sync-fetch", R"({"url":"https://elsewhere.example/x"})");
  EXPECT_EQ(allowed.status, 200U) << allowed.body;
  const Json fetched = body_of(allowed).at("result");
  EXPECT_EQ(fetched.value("status", ""), "completed") << fetched.dump();
  ASSERT_EQ(wide_->requests().size(), 1U);
}

// A synchronous delivery whose worker is slow is answered 504 at the ceiling: the check let the run
// reach the worker.
TEST_F(WebhookPermissionTest, ASlowWorkerTimesTheSyncCallOut) {
  auto answer = std::async(std::launch::async, [this] { return post("sync-slow", "{}"); });
  ASSERT_TRUE(plain_->wait_for_requests(1));
  ASSERT_TRUE(runtime_.sleeping(1));
  runtime_.clock().advance(10s);
  const auto timed_out = answer.get();
  EXPECT_EQ(timed_out.status, 504U) << timed_out.body;
  const Json partial{{"reason", "sync_timeout_exceeded"}, {"status", "timed_out"}, {"timeout_ms", 20000}};
  expect_exact(body_of(timed_out), Json{{"dag_id", plain_->requests().at(0).params.value("dag_id", "")},
                                        {"partial", partial},
                                        {"status", "timed_out"},
                                        {"timeout_ms", 20000},
                                        {"webhook", "sync-slow"}});
  plain_->release_held();
}

// A listener that cannot bind, or one that accepts unsigned calls from beyond the host, is a
// warning of the start; the runtime starts and serves its socket.
TEST(WebhookIngressStartTest, WarnsAndRunsOn) {
  struct Case {
    std::string name;
    std::string host;
    std::string warning;
    bool listens;
  };
  const std::vector<Case> cases = {
      {"HostName", "localhost",
       "webhook ingress did not bind; continuing without webhooks error=invalid socket address syntax", false},
      {"AnyAddressUnsigned", "0.0.0.0",
       "webhook ingress accepts unsigned calls on a non-loopback address; set QUELMO_WEBHOOK_SECRET addr=0.0.0.0:0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    ScheduleRuntime runtime(at("2025-03-01T09:00:00Z"),
                            [&](config::RuntimeConfig& config) { config.webhook_ingress.host = c.host; });
    ASSERT_TRUE(runtime.start());
    EXPECT_EQ(runtime.webhook_port() != 0, c.listens);
    std::vector<std::string> warnings;
    for (const auto& line : logs.lines()) {
      if (line.level == agent_log::Level::warn && line.text.starts_with("webhook ingress")) {
        EXPECT_EQ(line.target, "agent_runtime::webhook_runtime");
        warnings.push_back(line.text);
      }
    }
    EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    test_support::StandInExtension client(runtime.socket_path());
    EXPECT_TRUE(client.register_client("client"));
  }
}

// The body a call's reader hands over: `bytes` bytes, `read` set once they are handed over.
agent_async::Task<http::BodyResult> counted_body(std::shared_ptr<std::atomic<bool>> read, std::size_t bytes,
                                                 std::size_t limit) {
  if (bytes > limit) co_return std::unexpected(http::BodyReadError::too_large);
  std::string body(bytes, 'w');
  read->store(true);
  co_return body;
}

// A body at the ingress's limit whose signature does not match is checked on the CPU pool: with
// the pool held the call waits there, its body read, while the io_context answers another
// connection; once the pool is free the call is refused and counted as every badly signed one.
TEST(WebhookBodyCheckTest, ALargeBadlySignedBodyIsCheckedOffTheIoThread) {
  constexpr std::size_t kBodyBytes = 10'000'000;
  test_support::ServerBuilder builder;
  auto cpu = std::make_shared<agent_async::BlockingPool>(1);
  test_support::SocketRuntime runtime(builder.build()
                                          .with_default_org_id("single-tenant")
                                          .with_webhook_secret(agent_crypto::secret::Secret::from_string(std::string(kSecret)))
                                          .with_cpu_pool(cpu));
  DynamicWebhookSpec spec;
  spec.target = "ingest";
  auto created =
      runtime.run(runtime.server().dynamic_webhook_store()->create("default", "orders", std::move(spec), std::nullopt));
  ASSERT_TRUE(created && created->has_value());
  test_support::StandInExtension probe(runtime.socket_path());
  ASSERT_TRUE(probe.register_client("probe"));

  WebhookServerState state;
  auto config = std::make_shared<config::WebhookIngressConfig>(runtime.server().config().webhook_ingress);
  config->max_body_bytes = kBodyBytes;
  state.config = config;
  state.dispatch = std::make_shared<RuntimeWebhookDispatch>(runtime.shared_server());
  state.dedupe = std::make_shared<InMemoryDedupeStore>(10, runtime.server().clock());
  state.secret = runtime.server().webhook_secret();
  state.clock = runtime.server().clock();
  state.cpu = cpu;
  auto read = std::make_shared<std::atomic<bool>>(false);
  http::HttpRequest request;
  request.method = "POST";
  request.target = "/webhooks/orders";
  request.headers = {{std::string(kSignatureHeader), "sha256=" + std::string(64, '0')}};
  request.body_reader = [read](std::size_t limit) { return counted_body(read, kBodyBytes, limit); };

  test_support::HeldPool hold(cpu);
  auto answered = runtime.start(handle_webhook(state, std::nullopt, "orders", std::move(request)));
  ASSERT_TRUE(test_support::eventually([&] { return read->load(); }));
  const auto status = probe.call("runtime.status", Json::object());
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->error.has_value());
  EXPECT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  hold.release();
  const auto answer = test_support::SocketRuntime::wait(answered);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 401U);
  EXPECT_EQ(answer->content_type, "application/json");
  EXPECT_EQ(answer->body, R"({"error":"invalid_signature"})");
  const auto& metrics = runtime.server().metrics().inner();
  EXPECT_EQ(metrics.webhooks_received->with_label_values({"orders"}).value(), 1U);
  EXPECT_EQ(metrics.webhooks_rejected->with_label_values({"orders", "invalid_signature"}).value(), 1U);
}

}  // namespace
}  // namespace agent_runtime::webhook
