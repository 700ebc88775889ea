// The approvals routes of the webhook ingress, bound on loopback beside a runtime that serves
// tool calls on its Unix socket: a stand-in interceptor suspends calls, a stand-in tool answers
// with what it was sent, a stand-in subscriber takes every outbound event, and the approvals
// ledger is an SQLite database of the test's own (attached, never named in the environment).
// What each request is answered, what the ledger then holds, what the held call answers and
// which approval events went out, in which order.

#include "agent_runtime/webhook/approval_routes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_auth/scope.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/auth/db_backed_api_key_store.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/webhook/webhook_ingress.hpp"
#include "contract/forwarding_storage.hpp"
#include "support/approval_rows.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/issued_keys.hpp"
#include "support/log_capture.hpp"
#include "support/response_checks.hpp"
#include "support/run_task.hpp"
#include "support/server_for_tests.hpp"
#include "support/socket_runtime.hpp"
#include "support/stand_in_extension.hpp"
#include "support/test_databases.hpp"
#include "support/timestamps.hpp"

namespace agent_runtime::webhook {
namespace approval_routes_testing {
namespace {

using agent_auth::scope::Scope;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_storage::StorageError;
using agent_storage::StorageErrorCode;
using agent_storage::pending_approvals::ApprovalDecisionOutcome;
using agent_storage::pending_approvals::CreatePendingApprovalRequest;
using agent_storage::pending_approvals::PendingApprovalRecord;
using agent_storage::pending_approvals::RecordApprovalDecisionRequest;
using test_support::expect_exact;
using test_support::ScriptedReply;
using test_support::ScriptedStandIn;
using test_support::StandInExtension;

constexpr std::string_view kOrg = "single-tenant";

// ---- The ledger

// The test's ledger: an SQLite ledger that notes, when an approval's row is created, which
// events the outbound bus had accepted by then, and whose reads or decision writes fail while a
// test says so.
class WatchedLedger final : public agent_storage::contract::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;

  void watch(std::shared_ptr<const outbound_bus::OutboundBus> bus) {
    std::lock_guard lock(mutex_);
    bus_ = std::move(bus);
  }
  // "name:idempotency key" of every event of `approval_id` (keyed by its id, or its id and
  // ".resolved") accepted before its row was created.
  std::vector<std::string> events_before(const std::string& approval_id) const {
    std::lock_guard lock(mutex_);
    const auto found = events_before_.find(approval_id);
    std::vector<std::string> events;
    if (found == events_before_.end()) return events;
    for (const std::string& event : found->second) {
      if (event.ends_with(":" + approval_id) || event.ends_with(":" + approval_id + ".resolved")) {
        events.push_back(event);
      }
    }
    return events;
  }

  std::atomic<bool> fail_reads{false};
  std::atomic<bool> fail_decisions{false};

  agent_storage::StorageResult<PendingApprovalRecord> create_pending_approval(
      CreatePendingApprovalRequest request) override {
    std::shared_ptr<const outbound_bus::OutboundBus> bus;
    {
      std::lock_guard lock(mutex_);
      bus = bus_;
    }
    std::vector<std::string> seen;
    if (bus) {
      auto listed = co_await bus->list_events(std::nullopt, std::nullopt, 100000);
      if (listed) {
        for (const auto& event : *listed) seen.push_back(event->name + ":" + event->idempotency_key);
      }
    }
    {
      std::lock_guard lock(mutex_);
      events_before_[request.approval_id] = std::move(seen);
    }
    co_return co_await ForwardingStorage::create_pending_approval(std::move(request));
  }

  agent_storage::StorageResult<std::optional<PendingApprovalRecord>> get_pending_approval(
      std::string approval_id) override {
    if (fail_reads) co_return std::unexpected(StorageError(StorageErrorCode::QueryFailed, "ledger unreadable"));
    co_return co_await ForwardingStorage::get_pending_approval(std::move(approval_id));
  }

  agent_storage::StorageResult<ApprovalDecisionOutcome> record_approval_decision(
      RecordApprovalDecisionRequest request) override {
    if (fail_decisions) co_return std::unexpected(StorageError(StorageErrorCode::QueryFailed, "ledger unwritable"));
    co_return co_await ForwardingStorage::record_approval_decision(std::move(request));
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const outbound_bus::OutboundBus> bus_;
  std::map<std::string, std::vector<std::string>> events_before_;
};

// ---- HTTP

struct Answer {
  unsigned status = 0;
  Json body;
};

struct Request {
  std::string method;
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

std::string request_text(const Request& request) {
  std::string text = request.method + " " + request.target + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n";
  for (const auto& [name, value] : request.headers) text += name + ": " + value + "\r\n";
  text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n\r\n" + request.body;
  return text;
}

Answer answer_of(const test_support::ClientAnswer& raw) {
  Answer answer;
  if (raw.head.size() >= 12) answer.status = static_cast<unsigned>(std::stoul(raw.head.substr(9, 3)));
  auto parsed = agent_proto::json::parse(raw.body);
  answer.body = parsed ? std::move(*parsed) : Json(nullptr);
  return answer;
}

Answer send(std::uint16_t port, const Request& request) {
  test_support::Client client(port);
  client.send(request_text(request));
  return answer_of(client.read_answer());
}

std::vector<std::pair<std::string, std::string>> bearer(std::string_view key) {
  return {{"Authorization", "Bearer " + std::string(key)}};
}

// ---- The extensions

// The suspension answered for a call whose arguments name the approval ("approval") and, when
// given, its "timeout_secs"; target "search", digest "h1".
ScriptedReply suspend_as_asked(const agent_proto::RequestMsg& request) {
  const Json& arguments = request.params.at("payload").at("arguments");
  Json suspension{{"approval_id", arguments.at("approval")},
                  {"args_hash", "h1"},
                  {"outcome", "suspend_for_approval"},
                  {"target_kind", "tool"},
                  {"target_name", "search"}};
  if (arguments.contains("timeout_secs")) suspension["timeout_secs"] = arguments.at("timeout_secs");
  return ScriptedReply::result(std::move(suspension));
}

ScriptedReply echo_tool(const agent_proto::RequestMsg& request) {
  return ScriptedReply::result(Json{{"with", request.params.value("arguments", Json())}});
}

const Json kToolCapabilities{{"tools", Json::array({Json{{"name", "search"},
                                                         {"description", "test tool"},
                                                         {"parameters", Json::object()},
                                                         {"requires_approval", true}}})}};
const Json kInterceptorCapabilities{
    {"interceptors", Json::array({Json{{"hook", "before_tool_execution"}, {"priority", 1}, {"mode", "observe"}}})}};
const Json kWatcherCapabilities{{"event_subscribers", Json::array({Json{{"name", "approvals"}, {"pattern", "*"}}})}};

// A pending approval of "search" in `tenant`, expiring far ahead.
CreatePendingApprovalRequest pending_row(std::string approval_id, std::string tenant = std::string(kOrg)) {
  return test_support::pending_approval(std::move(approval_id), std::move(tenant), "2026-12-14T09:00:00+00:00",
                                        "2099-01-01T00:00:00.25+00:00");
}

// ---- The fixture

class ApprovalRoutesTest : public testing::Test {
 protected:
  void TearDown() override { stop(); }

  // A server over the test's ledger, default organisation "single-tenant", changed by `adapt`.
  server::RuntimeServer build(config::RuntimeConfig config = test_support::ServerBuilder::base_config()) {
    auto built = test_support::run_task(
        builder_.build(std::move(config)).with_default_org_id(std::string(kOrg)).with_hitl_storage(ledger_));
    ledger_->watch(built->outbound_bus());
    return std::move(*built);
  }

  // Serves `server` (a fresh one when none) on the socket and the ingress, with the tool, the
  // interceptor, the watcher and a client, all registered without a key.
  void serve(std::optional<server::RuntimeServer> server = std::nullopt, bool with_extensions = true) {
    stop();
    runtime_.emplace(server ? std::move(*server) : build(), 2);
    auto bound = runtime_->run(start_webhook_ingress(runtime_->shared_server()));
    ASSERT_TRUE(bound && bound->has_value());
    ingress_.emplace(std::move(**bound));
    port_ = ingress_->local_address().port;
    if (!with_extensions) return;
    tools_.emplace(runtime_->socket_path(), "tools", kToolCapabilities, echo_tool);
    interceptor_.emplace(runtime_->socket_path(), "approver", kInterceptorCapabilities, suspend_as_asked);
    watcher_.emplace(runtime_->socket_path(), "watcher", kWatcherCapabilities,
                     [](const agent_proto::RequestMsg&) { return ScriptedReply::result(Json::object()); });
    client_.emplace(runtime_->socket_path());
    ASSERT_TRUE(client_->register_client("client"));
  }

  void stop() {
    client_.reset();
    watcher_.reset();
    interceptor_.reset();
    tools_.reset();
    if (ingress_) {
      auto stopped = runtime_->start(ingress_->shutdown());
      EXPECT_EQ(stopped.wait_for(test_support::ServedRuntime::kBound), std::future_status::ready);
    }
    ingress_.reset();
    runtime_.reset();
  }

  Answer http(const Request& request) const { return send(port_, request); }

  // Sends "tool.call" for "search", suspended under `approval_id` for `timeout_secs` (none: the
  // suspension names no time); returns the correlation id.
  std::string call_held(std::string_view approval_id, std::optional<double> timeout_secs) {
    Json arguments{{"approval", approval_id}};
    if (timeout_secs) arguments["timeout_secs"] = *timeout_secs;
    return client_->request("tool.call", Json{{"tool_name", "search"}, {"arguments", std::move(arguments)}});
  }

  std::optional<PendingApprovalRecord> stored(const std::string& approval_id) {
    auto read = test_support::run_task(inner_->get_pending_approval(approval_id));
    if (!read || !read->has_value() || !read->value()) return std::nullopt;
    return *read->value();
  }
  // The row of `approval_id` once it exists.
  std::optional<PendingApprovalRecord> row_of(const std::string& approval_id) {
    std::optional<PendingApprovalRecord> found;
    test_support::eventually([&] {
      found = stored(approval_id);
      return found.has_value();
    });
    return found;
  }
  void create_row(CreatePendingApprovalRequest request) {
    ASSERT_TRUE(test_support::run_task(inner_->create_pending_approval(std::move(request)))->has_value());
  }
  void decide_row(std::string approval_id, std::string decision, std::optional<std::string> reason) {
    ASSERT_TRUE(test_support::run_task(inner_->record_approval_decision(test_support::approval_decision(
                                           std::move(approval_id), std::move(decision), std::move(reason),
                                           "2026-12-14T09:01:00+00:00")))
                    ->has_value());
  }

  // The events the watcher was handed for `approval_id`, once `count` of them arrived, in order of
  // arrival.
  std::vector<Json> events_of(const std::string& approval_id, std::size_t count) {
    std::vector<Json> events;
    test_support::eventually([&] {
      events.clear();
      for (const auto& request : watcher_->requests()) {
        const Json& event = request.params.at("event");
        if (event.at("payload").value("approval_id", "") == approval_id) events.push_back(event);
      }
      return events.size() >= count;
    });
    return events;
  }

  test_support::ServerBuilder builder_;
  test_support::SqliteTestDatabase database_{builder_.blocking()};
  std::shared_ptr<agent_storage::Storage> inner_ = database_.open_storage();
  std::shared_ptr<WatchedLedger> ledger_ = std::make_shared<WatchedLedger>(inner_);
  std::optional<test_support::SocketRuntime> runtime_;
  std::optional<WebhookBinding> ingress_;
  std::uint16_t port_ = 0;
  std::optional<ScriptedStandIn> tools_;
  std::optional<ScriptedStandIn> interceptor_;
  std::optional<ScriptedStandIn> watcher_;
  std::optional<StandInExtension> client_;
};

// The event as the watcher was handed it, without its id and emission time.
Json without_stamps(Json event) {
  event.erase("id");
  event.erase("emitted_at");
  return event;
}

// ---- Events around a held call

// "approval_required" goes out before the ledger holds the approval, with the whole hook payload,
// both links and the suspension's own time (0 included); a POST approve on loopback then lets
// the call go on with its suspended payload, and "approval_resolved" reports "approve".
TEST_F(ApprovalRoutesTest, AnApprovalOverHttpIsAnnouncedBeforeAndAfterItsWait) {
  serve();
  struct Case {
    std::string name;
    std::optional<double> timeout_secs;
    Json shown;  // "timeout_secs" in the event
  };
  const std::vector<Case> cases = {
      {"Zero", 0.0, Json(0.0)}, {"Given", 12.5, Json(12.5)}, {"Absent", std::nullopt, Json(60.0)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "ap-http-" + c.name;
    const std::string call = call_held(id, c.timeout_secs);
    ASSERT_TRUE(row_of(id).has_value());
    EXPECT_EQ(ledger_->events_before(id), std::vector<std::string>{"approval_required:" + id})
        << "the event goes out before the row exists";

    const Answer approved = http({"POST", "/hitl/approvals/" + id + "?decision=approve", "", {}});
    EXPECT_EQ(approved.status, 200U);
    expect_exact(approved.body,
                 Json{{"approval_id", id}, {"decision", "approve"}, {"idempotent", false}, {"reason", nullptr}});
    Json arguments{{"approval", id}};
    if (c.timeout_secs) arguments["timeout_secs"] = *c.timeout_secs;
    expect_exact(test_support::result_of(client_->receive_reply(call).and_then(StandInExtension::response_of)),
                 Json{{"with", arguments}});

    const std::vector<Json> events = events_of(id, 2);
    ASSERT_EQ(events.size(), 2U);
    const Json hook_payload{{"arguments", arguments}, {"requires_approval", true}, {"tool_name", "search"}};
    expect_exact(without_stamps(events[0]),
                 Json{{"idempotency_key", id},
                      {"name", "approval_required"},
                      {"payload",
                       {{"approval_id", id},
                        {"approve_url", "/hitl/approvals/" + id + "?decision=approve"},
                        {"args_hash", "h1"},
                        {"arguments", hook_payload},
                        {"deny_url", "/hitl/approvals/" + id + "?decision=deny"},
                        {"target_kind", "tool"},
                        {"target_name", "search"},
                        {"timeout_secs", c.shown}}},
                      {"scope", Json::object()},
                      {"tenant_id", kOrg}});
    expect_exact(without_stamps(events[1]),
                 Json{{"idempotency_key", id + ".resolved"},
                      {"name", "approval_resolved"},
                      {"payload",
                       {{"approval_id", id}, {"outcome", "approve"}, {"target_kind", "tool"}, {"target_name", "search"}}},
                      {"scope", Json::object()},
                      {"tenant_id", kOrg}});
  }
}

// "approval_resolved" reports each way a wait ends: approved and denied over HTTP, and timed out;
// an approval decided before the call proceeds at once and still announces both events.
TEST_F(ApprovalRoutesTest, TheResolvedEventReportsHowTheWaitEnded) {
  serve();
  create_row(pending_row("ap-earlier"));
  decide_row("ap-earlier", "approve", std::nullopt);
  struct Case {
    std::string id;
    std::optional<double> timeout_secs;
    std::optional<std::string> decision;  // POSTed once the row exists; none: nobody decides
    std::string outcome;
    std::optional<FrameworkErrorCode> error;
  };
  const std::vector<Case> cases = {
      {"ap-approve", 30.0, "approve", "approve", std::nullopt},
      {"ap-deny", 30.0, "deny", "deny", FrameworkErrorCode::ApprovalDenied},
      {"ap-timeout", 0.05, std::nullopt, "timeout", FrameworkErrorCode::ApprovalTimedOut},
      {"ap-earlier", 30.0, std::nullopt, "approve", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string call = call_held(c.id, c.timeout_secs);
    if (c.decision) {
      ASSERT_TRUE(row_of(c.id).has_value());
      EXPECT_EQ(http({"POST", "/hitl/approvals/" + c.id, Json{{"decision", *c.decision}}.dump(), {}}).status, 200U);
    }
    const auto answer = client_->receive_reply(call).and_then(StandInExtension::response_of);
    ASSERT_TRUE(answer.has_value());
    if (c.error) {
      ASSERT_TRUE(answer->error.has_value());
      EXPECT_EQ(answer->error->code, *c.error);
    } else {
      EXPECT_FALSE(answer->error.has_value()) << answer->error->text();
    }
    const std::vector<Json> events = events_of(c.id, 2);
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].at("name"), "approval_required");
    EXPECT_EQ(events[1].at("name"), "approval_resolved");
    EXPECT_EQ(events[1].at("payload").at("outcome"), c.outcome);
  }
}

// POST approve, POST deny, "approval.click" and the time-out race for one approval, again and
// again: exactly one of them is recorded, and the call and every answer agree with the ledger.
TEST_F(ApprovalRoutesTest, RacingDecisionsAgreeWithTheLedger) {
  serve();
  const std::vector<double> limits = {0.001, 0.003, 0.01, 0.03};
  // Who decided each round, reported with the test's result.
  std::map<std::string, int> winners;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "ap-race-" + std::to_string(round);
    const std::string click_decision = round % 2 == 0 ? "approve" : "deny";
    const std::string call = call_held(id, limits[static_cast<std::size_t>(round) % limits.size()]);
    // Both connections are open before the call is held; the requests leave together.
    std::promise<void> go;
    const std::shared_future<void> ready = go.get_future().share();
    const auto post = [&](Request request) {
      test_support::Client client(port_);
      ready.wait();
      client.send(request_text(request));
      return answer_of(client.read_answer());
    };
    auto approve = std::async(std::launch::async, post, Request{"POST", "/hitl/approvals/" + id, R"({"decision":"approve"})", {}});
    auto deny = std::async(std::launch::async, post, Request{"POST", "/hitl/approvals/" + id + "?decision=deny", "", {}});
    ASSERT_TRUE(row_of(id).has_value());
    go.set_value();
    // Every other round the click leaves once a POST has been answered, so that the two POSTs
    // race the time-out by themselves (a click over the socket is quicker than a POST).
    if (round % 4 >= 2) approve.wait();
    const std::string clicked =
        client_->request("approval.click", Json{{"approval_id", id}, {"decision", click_decision}});
    const auto replies = client_->receive_replies({call, clicked});
    const Answer approved = approve.get();
    const Answer denied = deny.get();

    const auto record = stored(id);
    ASSERT_TRUE(record.has_value());
    const std::string& won = record->data.decision;
    ASSERT_NE(won, "pending");
    const bool timed_out = won == "deny" && record->data.reason == std::optional<std::string>("approval_timed_out");

    int applied = 0;
    for (const auto& [asked, answer] : {std::pair{"approve", approved}, std::pair{"deny", denied}}) {
      SCOPED_TRACE(asked);
      if (answer.status == 200) {
        EXPECT_EQ(answer.body.at("decision"), won);
        if (!answer.body.at("idempotent").get<bool>()) {
          ++applied;
          ++winners["http"];
        }
      } else {
        ASSERT_EQ(answer.status, 409U);
        EXPECT_EQ(answer.body.at("existing_decision"), won);
        EXPECT_EQ(answer.body.at("rejected_decision"), asked);
        EXPECT_NE(asked, won);
      }
    }
    const Json click = test_support::result_of(StandInExtension::response_of(replies.at(clicked)));
    EXPECT_EQ(click.at("decision"), won);
    if (!click.at("idempotent").get<bool>() && !click.at("contradicts").get<bool>()) {
      ++applied;
      ++winners["click"];
    }
    if (timed_out) ++winners["timeout"];
    EXPECT_EQ(applied, timed_out ? 0 : 1);

    const auto answer = StandInExtension::response_of(replies.at(call));
    ASSERT_TRUE(answer.has_value());
    if (won == "approve") {
      EXPECT_FALSE(answer->error.has_value()) << answer->error->text();
    } else {
      ASSERT_TRUE(answer->error.has_value());
      EXPECT_EQ(answer->error->code,
                timed_out ? FrameworkErrorCode::ApprovalTimedOut : FrameworkErrorCode::ApprovalDenied);
    }
  }
  for (const auto& [who, rounds] : winners) RecordProperty(who, rounds);
}

// ---- The answers

// Every answer of the two routes, each case on an approval of its own: what it answers and what
// the ledger then holds. A refused request decides nothing.
TEST_F(ApprovalRoutesTest, AnswersEveryCase) {
  serve();
  const std::string_view head = R"({"decision":"approve","pad":")";
  const std::string_view tail = R"("})";
  const std::string oversized =
      std::string(head) + std::string(kApprovalBodyLimit + 1 - head.size() - tail.size(), 'x') + std::string(tail);
  ASSERT_EQ(oversized.size(), kApprovalBodyLimit + 1);
  struct Case {
    std::string name;
    Request request;  // "{id}" in the target stands for the case's approval
    std::optional<std::string> earlier;  // the approval decided "approve" with reason "fine" first
    unsigned status;
    std::string body;  // "{id}" stands for the approval
    std::string stored;  // the decision the ledger holds afterwards
  };
  const std::string kPost = "POST";
  const std::vector<Case> cases = {
      {"GetPending", {"GET", "/hitl/approvals/{id}", "", {}}, std::nullopt, 200,
       R"({"approval_id":"{id}","decided_at":null,"decision":"pending","expires_at":"2099-01-01T00:00:00.250+00:00",)"
       R"("reason":null,"requested_at":"2026-12-14T09:00:00+00:00","target_kind":"tool","target_name":"search"})",
       "pending"},
      {"GetDecided", {"GET", "/hitl/approvals/{id}", "", {}}, "approve", 200,
       R"({"approval_id":"{id}","decided_at":"2026-12-14T09:01:00+00:00","decision":"approve",)"
       R"("expires_at":"2099-01-01T00:00:00.250+00:00","reason":"fine","requested_at":"2026-12-14T09:00:00+00:00",)"
       R"("target_kind":"tool","target_name":"search"})",
       "approve"},
      {"GetUnknown", {"GET", "/hitl/approvals/nobody", "", {}}, std::nullopt, 404, R"({"error":"approval_not_found"})",
       "pending"},
      {"PostUnknownWithABadDecision", {kPost, "/hitl/approvals/nobody?decision=maybe", "", {}}, std::nullopt, 404,
       R"({"approval_id":"nobody","error":"approval_not_found"})", "pending"},
      {"NoBodyNoQuery", {kPost, "/hitl/approvals/{id}", "", {}}, std::nullopt, 400,
       R"({"error":"invalid_decision","message":"decision must be 'approve' or 'deny'"})", "pending"},
      {"CapitalLetter", {kPost, "/hitl/approvals/{id}", R"({"decision":"Approve"})", {}}, std::nullopt, 400,
       R"({"error":"invalid_decision","message":"decision must be 'approve' or 'deny'"})", "pending"},
      {"LeadingBlank", {kPost, "/hitl/approvals/{id}?decision=+deny", "", {}}, std::nullopt, 400,
       R"({"error":"invalid_decision","message":"decision must be 'approve' or 'deny'"})", "pending"},
      {"QueryOnly", {kPost, "/hitl/approvals/{id}?decision=deny&reason=too%20late", "", {}}, std::nullopt, 200,
       R"({"approval_id":"{id}","decision":"deny","idempotent":false,"reason":"too late"})", "deny"},
      {"BodyOverQuery", {kPost, "/hitl/approvals/{id}?decision=deny&reason=q", R"({"decision":"approve"})", {}},
       std::nullopt, 200, R"({"approval_id":"{id}","decision":"approve","idempotent":false,"reason":"q"})", "approve"},
      {"BodyReasonOverQuery", {kPost, "/hitl/approvals/{id}?reason=q", R"({"decision":"deny","reason":"b"})", {}},
       std::nullopt, 200, R"({"approval_id":"{id}","decision":"deny","idempotent":false,"reason":"b"})", "deny"},
      {"BodyDecisionNotAText", {kPost, "/hitl/approvals/{id}?decision=approve", R"({"decision":1})", {}},
       std::nullopt, 200, R"({"approval_id":"{id}","decision":"approve","idempotent":false,"reason":null})",
       "approve"},
      {"BodyNotJson", {kPost, "/hitl/approvals/{id}?decision=deny", "decision=approve", {}}, std::nullopt, 200,
       R"({"approval_id":"{id}","decision":"deny","idempotent":false,"reason":null})", "deny"},
      {"LastQueryPairWins", {kPost, "/hitl/approvals/{id}?decision=deny&decision=approve", "", {}}, std::nullopt,
       200, R"({"approval_id":"{id}","decision":"approve","idempotent":false,"reason":null})", "approve"},
      {"OversizedBodyIsNoBody", {kPost, "/hitl/approvals/{id}?decision=deny", oversized, {}}, std::nullopt, 200,
       R"({"approval_id":"{id}","decision":"deny","idempotent":false,"reason":null})", "deny"},
      {"OversizedBodyAloneDecidesNothing", {kPost, "/hitl/approvals/{id}", oversized, {}}, std::nullopt, 400,
       R"({"error":"invalid_decision","message":"decision must be 'approve' or 'deny'"})", "pending"},
      {"SameDecisionAgain", {kPost, "/hitl/approvals/{id}", R"({"decision":"approve","reason":"other"})", {}},
       "approve", 200, R"({"approval_id":"{id}","decision":"approve","idempotent":true,"reason":"fine"})",
       "approve"},
      {"OtherDecisionAfter", {kPost, "/hitl/approvals/{id}?decision=deny", "", {}}, "approve", 409,
       R"({"approval_id":"{id}","existing_decision":"approve","existing_reason":"fine","rejected_decision":"deny"})",
       "approve"},
  };
  const auto with_id = [](std::string text, const std::string& id) {
    for (std::size_t at = text.find("{id}"); at != std::string::npos; at = text.find("{id}")) text.replace(at, 4, id);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "ap-" + c.name;
    create_row(pending_row(id));
    if (c.earlier) decide_row(id, *c.earlier, "fine");
    Request request = c.request;
    request.target = with_id(request.target, id);
    const Answer answer = http(request);
    EXPECT_EQ(answer.status, c.status);
    expect_exact(answer.body, agent_proto::json::parse(with_id(c.body, id)).value_or(Json()));
    EXPECT_EQ(stored(id)->data.decision, c.stored);
  }
  // A path parameter that is no text is refused before either handler runs.
  EXPECT_EQ(http({"POST", "/hitl/approvals/%zz?decision=approve", "", {}}).status, 400U);
}

// A failing ledger answers 500 with its message: "hitl_storage_error" when the approval cannot be
// read, "hitl_record_failed" when the decision cannot be written, which leaves it pending.
TEST_F(ApprovalRoutesTest, LedgerFailuresAnswer500) {
  serve();
  create_row(pending_row("ap-ledger"));
  ledger_->fail_reads = true;
  for (const std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    const Answer answer = http({method, "/hitl/approvals/ap-ledger?decision=approve", "", {}});
    EXPECT_EQ(answer.status, 500U);
    expect_exact(answer.body, Json{{"error", "hitl_storage_error"}, {"message", "ledger unreadable"}});
  }
  ledger_->fail_reads = false;
  ledger_->fail_decisions = true;
  const Answer refused = http({"POST", "/hitl/approvals/ap-ledger?decision=approve", "", {}});
  EXPECT_EQ(refused.status, 500U);
  expect_exact(refused.body, Json{{"error", "hitl_record_failed"}, {"message", "ledger unwritable"}});
  ledger_->fail_decisions = false;
  EXPECT_EQ(stored("ap-ledger")->data.decision, "pending");
  EXPECT_EQ(http({"POST", "/hitl/approvals/ap-ledger?decision=approve", "", {}}).status, 200U);
}

// A router without a coordinator answers 503, the POST with a message.
TEST(ApprovalRoutesUnwiredTest, WithoutACoordinatorAnswers503) {
  WebhookServerState state;
  const http::HttpRoutes routes = build_webhook_router_with_hitl(state);
  struct Case {
    std::string method;
    Json body;
  };
  const std::vector<Case> cases = {
      {"GET", Json{{"error", "hitl_not_wired"}}},
      {"POST", Json{{"error", "hitl_not_wired"}, {"message", "HITL is not configured on this runtime"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    http::HttpRequest request;
    request.method = c.method;
    request.target = "/hitl/approvals/ap-1?decision=approve";
    const auto answer = test_support::run_task(routes.dispatch(std::move(request)));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 503U);
    EXPECT_EQ(answer->content_type, "application/json");
    expect_exact(agent_proto::json::parse(answer->body).value_or(Json()), c.body);
  }
}

// ---- Callers

// A runtime whose keys live in the test's ledger database, with "read" and "run" keys of the
// default organisation, hashed at a low cost.
class ApprovalCallersTest : public ApprovalRoutesTest {
 protected:
  void serve_with_keys(bool required, bool multi_tenant = false) {
    config::RuntimeConfig config = test_support::ServerBuilder::base_config();
    config.auth.required = required;
    config.multi_tenant = multi_tenant;
    config.auth.argon2.memory_kib = 8;
    config.auth.argon2.iterations = 1;
    // Built first: building sets the process-wide hashing cost the keys are stored with.
    server::RuntimeServer built = build(std::move(config));
    const auto org = test_support::run_task(inner_->default_org_id());
    ASSERT_TRUE(org && org->has_value());
    org_ = org->value();
    read_ = test_support::issue_key(*inner_, Scope::read, org_);
    run_ = test_support::issue_key(*inner_, Scope::run, org_);
    serve(std::move(built).with_api_key_store(std::make_shared<auth::DbBackedApiKeyStore>(inner_)), false);
  }

  // The organisation of the keys, the database's default one.
  std::string org_;
  test_support::IssuedKey read_;
  test_support::IssuedKey run_;
};

// Who may read and decide: the key is checked, then its scope, before anything is read or
// decided; a request from a page ("Origin") needs a key that authenticates to decide.
TEST_F(ApprovalCallersTest, KeysAndScopesAreCheckedFirst) {
  struct Case {
    std::string name;
    bool required;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;  // "{read}" and "{run}" stand for the keys
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"RequiredNoKeyGet", true, "GET", {}, 401},
      {"RequiredNoKeyPost", true, "POST", {}, 401},
      {"RequiredWrongKey", true, "POST", {{"Authorization", "Bearer {wrong}"}}, 401},
      {"RequiredOtherScheme", true, "GET", {{"Authorization", "Basic {read}"}}, 401},
      {"RequiredBearerWithoutKey", true, "GET", {{"Authorization", "Bearer "}}, 401},
      {"ReadKeyGets", true, "GET", {{"Authorization", "Bearer {read}"}}, 200},
      {"ReadKeyCannotDecide", true, "POST", {{"Authorization", "Bearer {read}"}}, 403},
      {"RunKeyDecides", true, "POST", {{"Authorization", "bearer {run}"}}, 200},
      {"RunKeyFromAPageDecides", true, "POST", {{"Authorization", "Bearer {run}"}, {"Origin", "http://page"}}, 200},
      {"OpenNoKeyDecides", false, "POST", {}, 200},
      {"OpenNoKeyGets", false, "GET", {}, 200},
      {"OpenWrongKey", false, "GET", {{"Authorization", "Bearer {wrong}"}}, 401},
      {"OpenEmptyBearer", false, "POST", {{"Authorization", "Bearer"}}, 401},
      {"OpenPageWithoutKey", false, "POST", {{"Origin", "http://page"}}, 403},
      {"OpenPageWithWrongKey", false, "POST", {{"Origin", "http://page"}, {"Authorization", "Bearer {wrong}"}}, 403},
      {"OpenPageMayRead", false, "GET", {{"Origin", "http://page"}}, 200},
  };
  std::optional<bool> serving;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (serving != c.required) {
      serve_with_keys(c.required);
      serving = c.required;
    }
    const std::string id = "ap-" + c.name;
    create_row(pending_row(id));
    Request request{c.method, "/hitl/approvals/" + id + "?decision=approve", "", {}};
    for (auto [name, value] : c.headers) {
      for (const auto& [mark, key] : {std::pair<std::string, std::string>{"{read}", read_.text},
                                      {"{run}", run_.text},
                                      {"{wrong}", test_support::sharing_prefix_of(run_.text)}}) {
        if (const auto at = value.find(mark); at != std::string::npos) value.replace(at, mark.size(), key);
      }
      request.headers.emplace_back(name, value);
    }
    const Answer answer = http(request);
    EXPECT_EQ(answer.status, c.status) << answer.body.dump();
    if (c.status == 401) expect_exact(answer.body, Json{{"error", "unauthorized"}});
    if (c.status == 403) expect_exact(answer.body, Json{{"error", "forbidden"}});
    const bool decided = c.method == "POST" && c.status == 200;
    EXPECT_EQ(stored(id)->data.decision, decided ? "approve" : "pending");
  }
}

// Each applied decision is logged with the approval and the deciding principal, never the key.
TEST_F(ApprovalCallersTest, AnAppliedDecisionIsLoggedWithItsPrincipal) {
  serve_with_keys(true);
  create_row(pending_row("ap-logged"));
  agent_proto::test_support::LogCapture capture;
  EXPECT_EQ(http({"POST", "/hitl/approvals/ap-logged?decision=deny", "", bearer(run_.text)}).status, 200U);
  EXPECT_EQ(http({"POST", "/hitl/approvals/ap-logged?decision=deny", "", bearer(run_.text)}).status, 200U);
  std::vector<std::string> decided;
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.text.find(run_.text), std::string::npos) << line.text;
    if (line.text.starts_with("approval decided over HTTP")) {
      EXPECT_EQ(line.level, agent_log::Level::info);
      EXPECT_EQ(line.target, "agent_runtime::webhook::server");
      decided.push_back(line.text);
    }
  }
  EXPECT_EQ(decided, std::vector<std::string>{"approval decided over HTTP approval_id=ap-logged decision=deny "
                                              "principal_id=" + run_.record.id});
}

// With several organisations an approval of another organisation reads as absent and stays
// pending, unless the caller holds "super_admin".
TEST_F(ApprovalCallersTest, AnotherOrganisationsApprovalIsAbsent) {
  serve_with_keys(true, true);
  const auto other = test_support::run_task(inner_->create_org("org-b"));
  ASSERT_TRUE(other && other->has_value());
  const test_support::IssuedKey outsider = test_support::issue_key(*inner_, Scope::run, other->value().id);
  const test_support::IssuedKey super = test_support::issue_key(*inner_, Scope::super_admin, other->value().id);
  create_row(pending_row("ap-mine", org_));
  EXPECT_EQ(http({"GET", "/hitl/approvals/ap-mine", "", bearer(outsider.text)}).status, 404U);
  const Answer refused = http({"POST", "/hitl/approvals/ap-mine?decision=approve", "", bearer(outsider.text)});
  EXPECT_EQ(refused.status, 404U);
  expect_exact(refused.body, Json{{"approval_id", "ap-mine"}, {"error", "approval_not_found"}});
  EXPECT_EQ(stored("ap-mine")->data.decision, "pending");
  EXPECT_EQ(http({"GET", "/hitl/approvals/ap-mine", "", bearer(run_.text)}).status, 200U);
  EXPECT_EQ(http({"GET", "/hitl/approvals/ap-mine", "", bearer(super.text)}).status, 200U);
  EXPECT_EQ(http({"POST", "/hitl/approvals/ap-mine?decision=deny", "", bearer(super.text)}).status, 200U);
  EXPECT_EQ(stored("ap-mine")->data.decision, "deny");
}

}  // namespace
}  // namespace approval_routes_testing
}  // namespace agent_runtime::webhook
