// The "conversation." requests over the runtime's socket: creation, the participant requests,
// reading and closing rooms, their scopes, and the tenant and identity rules of multi-tenant
// operation.

#include "server/conversation_methods.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/manual_clock.hpp"
#include "agent_auth/hash.hpp"
#include "agent_auth/scope.hpp"
#include "agent_proto/codec/message_size_limit.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/auth/db_backed_api_key_store.hpp"
#include "agent_runtime/conversation/conversation_manager.hpp"
#include "conversation/room_fixture.hpp"
#include "support/issued_keys.hpp"
#include "support/server_for_tests.hpp"
#include "support/socket_runtime.hpp"
#include "support/stand_in_extension.hpp"
#include "support/test_databases.hpp"

namespace agent_runtime::server::conversation_methods_test {
namespace {

using agent_auth::scope::Scope;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::ResponseMsg;
using test_support::StandInExtension;

// Parses expected or payload text; a text that does not parse adds a non-fatal failure naming it
// and gives JSON null, so the test goes on and fails at the comparison instead of stopping here.
Json parsed(std::string_view text) {
  auto value = agent_proto::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : Json();
}

// Compact text of a JSON value, used in failure messages and to build expected text for same()
// from a Json value.
std::string dumped(const Json& value) { return agent_proto::json::dump(value); }

// The result of a Response; JSON null after a test failure when there is none.
Json result_of(const std::optional<ResponseMsg>& response) {
  // No response at all, such as a closed connection or no reply, is reported here rather than
  // dereferenced; callers then see null and their own checks fail too.
  if (!response) {
    ADD_FAILURE() << "no response";
    return Json();
  }
  // An error response is reported with its text, so a step that was expected to succeed shows why
  // it was refused.
  if (!response->result) {
    ADD_FAILURE() << "error " << (response->error ? response->error->text() : "none");
    return Json();
  }
  return *response->result;
}

// The error of a Response; INTERNAL_ERROR "succeeded" when it has none.
FrameworkError error_of(const std::optional<ResponseMsg>& response) {
  // The made-up InternalError carries the result text, so an EXPECT on code or message that meets
  // a success fails with what the runtime actually answered.
  if (response && response->error) return *response->error;
  return FrameworkError(FrameworkErrorCode::InternalError,
                        "succeeded: " + (response && response->result ? dumped(*response->result) : "no response"));
}

// Compares with exact_equal against the parsed expected text, not with ==; an expected text that
// does not parse becomes null and has already added a failure in parsed().
bool same(const Json& actual, std::string_view expected) { return agent_proto::json::exact_equal(actual, parsed(expected)); }

// A runtime on a manual clock serving conversations over its socket, with an SQLite database
// for its API keys and rooms; clients register with keys of the scope and organisation asked for.
class ConversationRuntime {
 public:
  // All options default to false, so ConversationRuntime({}) is a keyless, single-tenant runtime
  // whose conversation manager has no database installed; tests set fields with designated
  // initializers such as {.store = true}.
  struct Options {
    bool multi_tenant = false;
    bool keys = false;        // an API-key store (clients then register with keys)
    bool store = false;       // the database in the conversation manager's storage slot
  };

  // The order matters: storage is opened before the two organisation ids are read or created, and
  // the probe must exist before the store is installed. The server is fully configured before it
  // is moved into runtime_, and the store is installed only after the runtime runs.
  explicit ConversationRuntime(Options options) : options_(options) {
    // Set before any key is issued or registration is made in this runtime.
    agent_auth::hash::set_argon2_cost(8, 1, 1);
    storage_ = database_.open_storage();
    // org_a is the storage's default organisation; it is also the runtime's default org when keys
    // are on, and the org of every key issued without an explicit one.
    org_a_ = test_support::run_task(storage_->default_org_id())->value();
    org_b_ = test_support::run_task(storage_->create_org("org-b"))->value().id;
    // The probe wraps the same storage. It is what gets installed in the manager, so tests read
    // its conversation_writes counter and set fail_conversation_rows to make conversation row
    // writes fail.
    probe_ = std::make_shared<test_support::ConversationStoreProbe>(storage_);
    config::RuntimeConfig config = test_support::ServerBuilder::base_config();
    config.multi_tenant = options.multi_tenant;
    server::RuntimeServer server = builder_.build(std::move(config), clock_);
    // Only with keys does the server check API keys; without them clients register with no key at
    // all.
    if (options.keys) {
      server = std::move(server)
                   .with_api_key_store(std::make_shared<auth::DbBackedApiKeyStore>(storage_))
                   .with_default_org_id(org_a_);
    }
    runtime_.emplace(std::move(server), 2);
    // The install task runs to completion on the runtime; value_or(false) makes a task that gives
    // no value count as a failure, just as a false result would.
    if (options.store) {
      // The manager and store are passed as coroutine parameters, not lambda captures: parameters
      // are copied into the coroutine frame, while captures would live in the temporary lambda,
      // which is gone before the task runs.
      const auto install = [](std::shared_ptr<conversation::ConversationManager> manager,
                              std::shared_ptr<agent_storage::Storage> store) -> agent_async::Task<bool> {
        co_await manager->install_storage(std::move(store));
        co_return true;
      };
      EXPECT_TRUE(runtime_->run(install(runtime_->server().conversations(), probe_)).value_or(false));
    }
  }

  // A registered client `id` (with a key of `scope` in `org` when the runtime has keys).
  StandInExtension& client(const std::string& id, Scope scope = Scope::run, std::optional<std::string> org = {}) {
    // Clients are held by unique_ptr, so the reference returned here stays valid when later
    // registrations grow clients_.
    auto& client = clients_.emplace_back(std::make_unique<StandInExtension>(runtime_->socket_path()));
    std::optional<std::string> key;
    // With keys on, each client gets a fresh key of the given scope in `org`, or in org_a when
    // none is named; without keys, key stays empty and registration sends none.
    if (options_.keys) key = test_support::issue_key(*storage_, scope, org.value_or(org_a_)).text;
    EXPECT_TRUE(client->register_client(id, key));
    return *client;
  }

  // A registered extension `id` that declares the workers `workers`.
  StandInExtension& extension(const std::string& id, const std::vector<std::string>& workers, Scope scope = Scope::run,
                              std::optional<std::string> org = {}) {
    auto& extension = clients_.emplace_back(std::make_unique<StandInExtension>(runtime_->socket_path()));
    // The register payload is built by hand so it can carry a capabilities.workers list; each
    // worker gets a placeholder description and empty object schemas.
    Json payload{{"id", id}, {"version", "1.0"}};
    Json declared = Json::array();
    for (const auto& worker : workers) {
      declared.push_back(Json{{"name", worker}, {"description", "d"}, {"input_schema", Json::object()},
                              {"output_schema", Json::object()}});
    }
    payload["capabilities"] = Json{{"workers", declared}};
    if (options_.keys) payload["api_key"] = test_support::issue_key(*storage_, scope, org.value_or(org_a_)).text;
    // Waits for the reply to this registration and checks it is a register_ack; the extension is
    // returned even when that check fails.
    const auto ack = extension->receive_reply(extension->send_payload("register", dumped(payload)));
    EXPECT_TRUE(ack && ack->type == "register_ack");
    return *extension;
  }

  const server::RuntimeServer& server() const { return runtime_->server(); }
  conversation::ConversationManager& manager() const { return *runtime_->server().conversations(); }
  agent_async::ManualClock& clock() { return *clock_; }
  // A registration with a key leaves a write of the key's last use behind it, whose answer goes to
  // the runtime's io_context: one more write, queued after it, ends after it, before the
  // io_context goes.
  ~ConversationRuntime() {
    // Members are then destroyed in reverse order of declaration: clients_ disconnect first, then
    // runtime_ stops, and only after that go the probe, the storage and the database.
    if (options_.keys) test_support::run_task(storage_->touch_api_key_last_used("settle"));
  }
  ConversationRuntime(const ConversationRuntime&) = delete;
  ConversationRuntime& operator=(const ConversationRuntime&) = delete;

  test_support::ConversationStoreProbe& probe() { return *probe_; }
  agent_storage::Storage& storage() { return *storage_; }
  const std::string& org_a() const { return org_a_; }
  const std::string& org_b() const { return org_b_; }

  // The data of the telemetry events named `type` sent so far.
  std::vector<Json> events(std::string_view type) const {
    // Filters the server's recent telemetry by event_type and keeps only each event's data object,
    // in the order recent() gives them.
    std::vector<Json> out;
    for (const auto& event : server().telemetry().recent()) {
      if (event.event.event_type == type) out.push_back(event.event.data);
    }
    return out;
  }

  // The value of the conversations_active gauge; tests use it to count rooms that were created and
  // not yet terminated.
  std::int64_t active_rooms() const { return server().metrics().inner().conversations_active->series().value(); }

 private:
  // Kept so client() and extension() know whether to issue keys.
  Options options_;
  // Declared before database_, whose initialiser calls builder_.blocking(); swapping the two would
  // use builder_ before it is constructed.
  test_support::ServerBuilder builder_;
  std::shared_ptr<agent_async::ManualClock> clock_ =
      std::make_shared<agent_async::ManualClock>(test_support::kRoomClockStart);
  test_support::SqliteTestDatabase database_{builder_.blocking()};
  std::shared_ptr<agent_storage::Storage> storage_;
  std::shared_ptr<test_support::ConversationStoreProbe> probe_;
  std::string org_a_;
  std::string org_b_;
  // Optional so it can be emplaced in the constructor body once the server has all its options.
  std::optional<test_support::SocketRuntime> runtime_;
  // Destroyed before runtime_, being declared after it.
  std::vector<std::unique_ptr<StandInExtension>> clients_;
};

// Minimal create parameters; the participants default to a and b, and no shape is given, so the
// runtime fills in its freeform defaults.
Json create_params(std::string name, std::vector<std::string> participants = {"a", "b"}) {
  return Json{{"name", std::move(name)}, {"participants", std::move(participants)}};
}

TEST(ConversationCreateTest, AnswersTheConfigurationCompletedFromTheShape) {
  // Each case creates its own room under its own name, so none of them clashes with another.
  ConversationRuntime runtime({});
  auto& client = runtime.client("client");
  struct Case {
    std::string_view name;
    Json params;
    std::string_view terminate_on;
    std::string_view policy;
    std::string_view allowed;
  };
  // The turn types expected whenever a request gives no allowed_turn_types and the shape does not
  // narrow them.
  const std::string all = R"(["speak","address","reply","pushback","agree","pass"])";
  const std::vector<Case> cases = {
      {"StatusSyncEmptyTurnTypes",
       Json{{"name", "s"}, {"participants", {"a", "b", "c"}}, {"shape", "status-sync"},
            {"allowed_turn_types", Json::array()}},
       R"({"turn_cap":3,"all_have_spoken_once":true})", R"({"kind":"round-robin"})", R"(["speak"])"},
      {"DecisionDefaults", Json{{"name", "d"}, {"participants", {"a"}}, {"shape", "decision"}},
       R"({"turn_cap":20,"consecutive_passes":2,"convergence_count":3,"silent_for_ms":120000})",
       R"({"kind":"address-by-name"})", all},
      {"FreeformWithoutCriteria", create_params("f"), R"({"turn_cap":200,"silent_for_ms":600000,"manual_only":true})",
       R"({"kind":"free-for-all"})", all},
      {"FreeformWithATurnCap", Json{{"name", "f10"}, {"participants", {"a"}}, {"terminate_on", {{"turn_cap", 10}}}},
       R"({"turn_cap":10,"silent_for_ms":600000})", R"({"kind":"free-for-all"})", all},
      {"CustomKeepsAnyTurnTypes",
       Json{{"name", "c"}, {"participants", {"a"}}, {"shape", "custom"}, {"allowed_turn_types", {"speak", "pushback"}}},
       "{}", R"({"kind":"free-for-all"})", R"(["speak","pushback"])"},
      {"GivenPolicyKept", Json{{"name", "g"}, {"participants", {"a"}}, {"shape", "decision"}, {"policy", "round_robin"}},
       R"({"turn_cap":20,"consecutive_passes":2,"convergence_count":3,"silent_for_ms":120000})",
       R"({"kind":"round-robin"})", all},
  };
  // Six cases here plus "bare" and "full" below give the eight rooms and eight
  // conversation_created events counted at the end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json config = result_of(client.call("conversation.create", c.params));
    EXPECT_TRUE(same(config.value("terminate_on", Json()), c.terminate_on)) << dumped(config);
    EXPECT_TRUE(same(config.value("policy", Json()), c.policy)) << dumped(config);
    EXPECT_TRUE(same(config.value("allowed_turn_types", Json()), c.allowed)) << dumped(config);
    // With no tenant in the request, single-tenant operation answers the "default" tenant.
    EXPECT_EQ(config.value("tenant_id", ""), "default");
    // created_at is the same for every room because the manual clock is never advanced in this
    // test.
    EXPECT_EQ(config.value("created_at", ""), "2026-03-01T00:00:00.250+00:00");
  }

  // The empty tenant, no observers and no moderator are left out of the answer.
  const Json bare = result_of(client.call("conversation.create", Json{{"name", "bare"},
                                                                      {"participants", {"a"}},
                                                                      {"tenant_id", ""},
                                                                      {"observers", Json::array()}}));
  // An explicit empty tenant_id and an empty observers list leave those keys out of the answer
  // rather than answering them empty.
  EXPECT_FALSE(bare.contains("tenant_id")) << dumped(bare);
  EXPECT_FALSE(bare.contains("observers"));
  EXPECT_FALSE(bare.contains("moderator"));
  const Json full = result_of(client.call(
      "conversation.create",
      Json{{"name", "full"}, {"participants", {"a"}}, {"observers", {"o"}}, {"moderator", "m"}, {"tenant_id", "t"}}));
  EXPECT_EQ(full.at("observers"), Json({"o"}));
  EXPECT_EQ(full.at("moderator"), "m");
  EXPECT_EQ(full.at("tenant_id"), "t");
  // 6 cases + bare + full = 8 rooms, none of them terminated.
  EXPECT_EQ(runtime.active_rooms(), 8);
  const auto created = runtime.events("conversation_created");
  ASSERT_EQ(created.size(), 8u);
  // The event names the shape as freeform though the request gave none, and carries the
  // participants and the moderator.
  EXPECT_TRUE(same(created.back(), R"({"name":"full","tenant_id":"t","shape":"freeform","participants":["a"],
                                      "moderator":"m"})"))
      << dumped(created.back());
  // The first event, from the status-sync room, has a moderator key set to null, although the
  // create answer leaves a missing moderator out.
  EXPECT_TRUE(created.front().at("moderator").is_null());
}

TEST(ConversationCreateTest, RefusesWhatContradictsTheShape) {
  ConversationRuntime runtime({});
  auto& client = runtime.client("client");
  struct Case {
    std::string_view name;
    Json params;
    FrameworkErrorCode code;
    std::string message;
    std::optional<std::string_view> details;
  };
  // The order of checks shows in the cases: a non-object payload comes first, then the name, then
  // participants; "ParticipantsBeforeShape" gives a bogus shape and a numeric policy, yet only the
  // missing participants are reported.
  const std::vector<Case> cases = {
      {"NotAnObject", Json::array(), FrameworkErrorCode::ProtoMalformedMessage,
       "conversation.create requires a JSON object payload", std::nullopt},
      {"BlankName", Json{{"name", "  "}, {"participants", {"a"}}}, FrameworkErrorCode::ProtoMalformedMessage,
       "conversation.create requires a non-empty 'name' string", std::nullopt},
      {"ParticipantsBeforeShape", Json{{"name", "r"}, {"shape", "bogus"}, {"policy", 7}},
       FrameworkErrorCode::ConversationConfigInvalid, "conversation.create requires 'participants' (non-empty list)",
       std::nullopt},
      {"PushbackInABrainstorm",
       Json{{"name", "b"}, {"participants", {"a"}}, {"shape", "brainstorm"}, {"allowed_turn_types", {"speak", "pushback"}}},
       FrameworkErrorCode::ConversationConfigInvalid, "verb Pushback is not in shape Brainstorm's vocabulary",
       R"({"name":"b","shape":"Brainstorm","verb":"Pushback"})"},
      {"ConvergenceInAFreeformRoom",
       Json{{"name", "f"}, {"participants", {"a"}}, {"terminate_on", {{"convergence_count", 2}}}},
       FrameworkErrorCode::ConversationConfigInvalid, "convergence_count is only available in shape=\"decision\"",
       R"({"name":"f","shape":"Freeform"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each refusal is checked by code, exact message and, when listed, the exact details object;
    // where no details are listed, the error must carry none.
    const FrameworkError error = error_of(client.call("conversation.create", c.params));
    EXPECT_EQ(error.code, c.code) << error.text();
    EXPECT_EQ(error.message, c.message);
    if (c.details) {
      ASSERT_TRUE(error.details.has_value());
      EXPECT_TRUE(same(*error.details, *c.details)) << dumped(*error.details);
    } else {
      EXPECT_FALSE(error.details.has_value());
    }
  }
  // No refused request leaves a room behind, in the manager or in the active gauge.
  EXPECT_TRUE(runtime.manager().snapshot().empty());
  EXPECT_EQ(runtime.active_rooms(), 0);
}

TEST(ConversationCreateTest, ARoomNameIsTakenForItsTenantWhileTheRuntimeLives) {
  ConversationRuntime runtime({});
  auto& client = runtime.client("client");
  ASSERT_TRUE(client.call("conversation.create", create_params("r"))->result);
  // A second room named "r" for the same tenant is refused, with the name and tenant in the
  // details.
  const FrameworkError again = error_of(client.call("conversation.create", create_params("r")));
  EXPECT_EQ(again.code, FrameworkErrorCode::ConversationConfigInvalid);
  EXPECT_EQ(again.message, "conversation 'r' already exists for tenant 'default'");
  EXPECT_TRUE(same(*again.details, R"({"name":"r","tenant_id":"default"})"));
  Json other = create_params("r");
  other["tenant_id"] = "acme";
  // The same name under another tenant, here "acme", is a different room and is accepted.
  ASSERT_TRUE(client.call("conversation.create", other)->result);
  // Terminating the default "r" does not free its name: the next creation is still refused.
  ASSERT_TRUE(client.call("conversation.terminate", Json{{"name", "r"}})->result);
  EXPECT_EQ(error_of(client.call("conversation.create", create_params("r"))).message,
            "conversation 'r' already exists for tenant 'default'");
  // The terminated default "r" has left the gauge, the acme "r" is still counted: 1.
  EXPECT_EQ(runtime.active_rooms(), 1);

  // 32 creations of one new name at once: one succeeds.
  std::vector<std::string> ids;
  // request() sends without waiting for the reply, so all 32 creations are in flight before any
  // answer is read.
  for (int i = 0; i < 32; ++i) ids.push_back(client.request("conversation.create", create_params("race")));
  const auto replies = client.receive_replies(ids);
  int succeeded = 0;
  // Exactly one reply may carry a result; the other 31 must be refusals.
  for (const auto& [id, reply] : replies) {
    const auto response = StandInExtension::response_of(reply);
    if (response && response->result) ++succeeded;
  }
  EXPECT_EQ(succeeded, 1);
  // The acme "r" plus the single "race" room: 2.
  EXPECT_EQ(runtime.active_rooms(), 2);
}

TEST(ConversationCreateTest, ADbRoomIsStoredWhenAStoreIsThereAndKeptInMemoryOtherwise) {
  Json db_room = create_params("kept");
  db_room["transcript_persist"] = "db";
  {
    ConversationRuntime runtime({});
    auto& client = runtime.client("client");
    ASSERT_TRUE(client.call("conversation.create", db_room)->result);
    ASSERT_TRUE(client.call("conversation.speak", Json{{"name", "kept"}, {"sender", "a"}})->result);
    // Without {.store = true}, the probe is never installed in the manager, so a "db" room is held
    // only in memory and nothing reaches the probe.
    EXPECT_EQ(runtime.probe().conversation_writes.load(), 0);
  }
  ConversationRuntime runtime({.store = true});
  auto& client = runtime.client("client");
  ASSERT_TRUE(client.call("conversation.create", db_room)->result);
  // The stored row is read back through the storage under the "default" tenant and "kept".
  auto stored = test_support::run_task(runtime.storage().get_conversation("default", "kept"));
  ASSERT_TRUE(stored && stored->has_value() && stored->value().has_value());
  EXPECT_EQ((**stored)->data.participants_json, R"(["a","b"])");

  // A refused store: the error, no event, no gauge change, and no room left behind.
  runtime.probe().fail_conversation_rows = true;
  Json refused = create_params("refused");
  refused["transcript_persist"] = "db";
  const FrameworkError error = error_of(client.call("conversation.create", refused));
  EXPECT_EQ(error.code, FrameworkErrorCode::ConversationDispatchFailed);
  EXPECT_EQ(error.message, "persist conversation: Conflict: conversation already exists");
  // Only "kept" remains counted and only its creation event was sent; describe confirms "refused"
  // is not held.
  EXPECT_EQ(runtime.active_rooms(), 1);
  EXPECT_EQ(runtime.events("conversation_created").size(), 1u);
  EXPECT_EQ(error_of(client.call("conversation.describe", Json{{"name", "refused"}})).code,
            FrameworkErrorCode::ConversationNotFound);
}

// The participant requests in one room, step by step; a refused step leaves the room as it was.
TEST(ConversationParticipantTest, ActsInARoomStepByStep) {
  // Two rooms: "room" with an observer, a moderator, round-robin order and stored turns, and
  // "sealed", which refuses late joins by workers outside its first participant list.
  ConversationRuntime runtime({.store = true});
  auto& client = runtime.client("client");
  Json room = Json{{"name", "room"}, {"participants", {"a", "b"}}, {"observers", {"o"}}, {"moderator", "m"},
                   {"policy", "round-robin"}, {"transcript_persist", "db"}};
  ASSERT_TRUE(client.call("conversation.create", room)->result);
  Json sealed = Json{{"name", "sealed"}, {"participants", {"a"}}, {"allow_late_join", false}};
  ASSERT_TRUE(client.call("conversation.create", sealed)->result);

  struct Step {
    std::string_view name;
    std::string method;
    Json params;
    // A step with neither answer nor error must still succeed, without its exact answer being
    // checked.
    std::optional<std::string_view> answer;  // the exact answer, when checked
    std::optional<std::string> error;        // the refusal's message
    std::optional<std::string_view> event;   // the lifecycle event the step sends
  };
  // The steps run in order, and later ones rely on earlier state: c joins before it is given the
  // floor, b leaves before it is refused a turn, and a leaves "sealed" before it rejoins.
  const std::vector<Step> steps = {
      {"NameTrimmed", "conversation.join", Json{{"name", "  room "}, {"worker", " c "}}, R"({"name":"room","worker":"c"})",
       std::nullopt, "participant_joined"},
      {"JoinTwiceAddsOnce", "conversation.join", Json{{"name", "room"}, {"worker", "c"}},
       R"({"name":"room","worker":"c"})", std::nullopt, "participant_joined"},
      {"ObserverJoins", "conversation.join", Json{{"name", "room"}, {"worker", "o"}}, R"({"name":"room","worker":"o"})",
       std::nullopt, "participant_joined"},
      {"ObserverStillCannotSpeak", "conversation.speak", Json{{"name", "room"}, {"sender", "o"}}, std::nullopt,
       "worker 'o' is an observer of 'room' and cannot speak", std::nullopt},
      {"StrangerIntoASealedRoom", "conversation.join", Json{{"name", "sealed"}, {"worker", "x"}}, std::nullopt,
       "room is sealed and worker was not in the original participant list", std::nullopt},
      {"LeaveOfAStranger", "conversation.leave", Json{{"name", "room"}, {"worker", "x"}},
       R"({"name":"room","worker":"x"})", std::nullopt, "participant_left"},
      {"Leave", "conversation.leave", Json{{"name", "room"}, {"worker", "b"}}, R"({"name":"room","worker":"b"})",
       std::nullopt, "participant_left"},
      {"LeftCannotSpeak", "conversation.speak", Json{{"name", "room"}, {"sender", "b"}}, std::nullopt,
       "worker 'b' has left 'room'", std::nullopt},
      {"NextSpeakerMayNameTheDeparted", "conversation.next_speaker", Json{{"name", "room"}},
       R"({"name":"room","next_speaker":"a"})", std::nullopt, std::nullopt},
      {"AddressWithoutAddressees", "conversation.address",
       Json{{"name", "nowhere"}, {"sender", "a"}, {"addressees", Json::array()}}, std::nullopt,
       "address requires at least one addressee", std::nullopt},
      {"AgreeWithoutReplyTargetBeforeTheRoom", "conversation.agree", Json{{"name", "nowhere"}, {"sender", "a"}},
       std::nullopt, "agree requires in_reply_to", std::nullopt},
      {"ReplyWithoutReplyTarget", "conversation.reply", Json{{"name", "room"}, {"sender", "a"}}, std::nullopt,
       "reply requires in_reply_to", std::nullopt},
      {"PushbackWithoutReplyTarget", "conversation.pushback", Json{{"name", "room"}, {"sender", "a"}}, std::nullopt,
       "pushback requires in_reply_to", std::nullopt},
      {"Speak", "conversation.speak", Json{{"name", "room"}, {"sender", "a"}, {"text", "hello"}}, std::nullopt,
       std::nullopt, std::nullopt},
      {"AgreeWithAnEmptyReplyTarget", "conversation.agree", Json{{"name", "room"}, {"sender", "a"}, {"in_reply_to", ""}},
       std::nullopt, std::nullopt, std::nullopt},
      {"FloorByAStranger", "conversation.give_floor", Json{{"name", "room"}, {"target", "a"}, {"caller", "x"}},
       std::nullopt, "worker 'x' may not give_floor in 'room' (not the moderator and not a participant)", std::nullopt},
      {"FloorToAnObserver", "conversation.give_floor", Json{{"name", "room"}, {"target", "o"}, {"caller", "m"}},
       std::nullopt, "worker 'o' is not a participant in 'room'", std::nullopt},
      {"FloorByTheModerator", "conversation.give_floor", Json{{"name", "room"}, {"target", "c"}, {"caller", "m"}},
       R"({"name":"room","target":"c","caller":"m"})", std::nullopt, std::nullopt},
      {"FloorHolderNamed", "conversation.next_speaker", Json{{"name", "room"}}, R"({"name":"room","next_speaker":"c"})",
       std::nullopt, std::nullopt},
      {"FloorReplaced", "conversation.give_floor", Json{{"name", "room"}, {"target", "a"}, {"caller", "a"}},
       R"({"name":"room","target":"a","caller":"a"})", std::nullopt, std::nullopt},
      {"PassWithOddTypes", "conversation.pass", Json{{"name", "room"}, {"sender", "a"}, {"final", "yes"}, {"reason", 3}},
       std::nullopt, std::nullopt, std::nullopt},
      {"FloorClearedByTheHoldersTurn", "conversation.next_speaker", Json{{"name", "room"}},
       R"({"name":"room","next_speaker":"b"})", std::nullopt, std::nullopt},
      {"LeftJoinsASealedRoomAgain", "conversation.leave", Json{{"name", "sealed"}, {"worker", "a"}},
       R"({"name":"sealed","worker":"a"})", std::nullopt, "participant_left"},
      {"AndIsBack", "conversation.join", Json{{"name", "sealed"}, {"worker", "a"}}, R"({"name":"sealed","worker":"a"})",
       std::nullopt, "participant_joined"},
      {"AndSpeaks", "conversation.speak", Json{{"name", "sealed"}, {"sender", "a"}}, std::nullopt, std::nullopt,
       std::nullopt},
      {"MissingRoom", "conversation.join", Json{{"name", "ghost"}, {"worker", "a"}}, std::nullopt,
       "conversation 'ghost' not found for tenant 'default'", std::nullopt},
      {"MissingWorker", "conversation.join", Json{{"name", "room"}}, std::nullopt,
       "conversation.join requires a non-empty 'worker' string", std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Picks the room to snapshot around the step: only steps whose raw name is exactly "sealed"
    // use that room; all others, including "  room ", "nowhere" and "ghost", snapshot "room",
    // which a refused step must leave untouched.
    const std::string trimmed = step.params.value("name", std::string()) == "sealed" ? "sealed" : "room";
    const Json before = result_of(client.call("conversation.describe", Json{{"name", trimmed}}));
    const Json transcript_before = result_of(client.call("conversation.get_transcript", Json{{"name", trimmed}}));
    // Joined and left events are summed, so a step may add one of either kind.
    const auto events_before = runtime.events("participant_joined").size() + runtime.events("participant_left").size();
    const auto response = client.call(step.method, step.params);
    const auto events_after = runtime.events("participant_joined").size() + runtime.events("participant_left").size();
    // A refused step must answer its exact message and change neither the description, the
    // transcript nor the participant events.
    if (step.error) {
      EXPECT_EQ(error_of(response).message, *step.error);
      EXPECT_TRUE(agent_proto::json::exact_equal(result_of(client.call("conversation.describe", Json{{"name", trimmed}})),
                                                 before));
      EXPECT_TRUE(agent_proto::json::exact_equal(
          result_of(client.call("conversation.get_transcript", Json{{"name", trimmed}})), transcript_before));
      EXPECT_EQ(events_after, events_before);
      continue;
    }
    const Json answer = result_of(response);
    if (step.answer) {
      EXPECT_TRUE(same(answer, *step.answer)) << dumped(answer);
    }
    // A step listed with an event adds exactly one joined or left event; every other successful
    // step adds none.
    EXPECT_EQ(events_after, events_before + (step.event ? 1 : 0));
    if (step.event) {
      const auto sent = runtime.events(*step.event);
      // The event data holds only the name and worker taken from the answer, so a trimmed request
      // such as "  room " and " c " sends "room" and "c".
      EXPECT_TRUE(agent_proto::json::exact_equal(sent.back(), Json{{"name", answer.at("name")}, {"worker", answer.at("worker")}}))
          << dumped(sent.back());
    }
  }
  const Json described = result_of(client.call("conversation.describe", Json{{"name", "room"}}));
  // The config keeps b after it left, adds c once though it joined twice, and never adds the
  // observer o or the stranger x.
  EXPECT_EQ(described.at("config").at("participants"), Json({"a", "b", "c"}));
  const Json turns = result_of(client.call("conversation.get_transcript", Json{{"name", "room"}})).at("turns");
  // Only Speak, Agree and Pass record turns in "room" (sequences 1 to 3); the turn in "sealed" is
  // counted there.
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[2].at("turn_type"), "pass");
  // A non-boolean "final" sets no final_pass, and a numeric reason is left out of the payload,
  // which holds only the sequence number 3.
  EXPECT_FALSE(turns[2].contains("final_pass"));
  EXPECT_TRUE(same(turns[2].at("payload"), R"({"__seq":3})"));
  EXPECT_EQ(turns[1].at("in_reply_to"), "");
  // Stored: the room's lifecycle rows and turns in one numbering.
  auto rows = test_support::run_task(runtime.storage().list_conversation_turns("default", "room", std::nullopt));
  ASSERT_TRUE(rows && rows->has_value());
  std::vector<std::string> kinds;
  for (const auto& row : **rows) kinds.push_back(row.turn_type);
  EXPECT_EQ(kinds, (std::vector<std::string>{"conversation_created", "participant_joined", "participant_joined",
                                             "participant_joined", "participant_left", "participant_left", "speak",
                                             "agree", "pass"}));
}

TEST(ConversationReadTest, PollsDescribesListsAndCloses) {
  ConversationRuntime runtime({});
  auto& client = runtime.client("client");
  // The room ends after 1000 ms of silence; the manual clock decides when that is.
  Json room = Json{{"name", "r"}, {"participants", {"a", "b"}}, {"terminate_on", {{"silent_for_ms", 1000}}}};
  ASSERT_TRUE(client.call("conversation.create", room)->result);
  ASSERT_TRUE(client.call("conversation.speak", Json{{"name", "r"}, {"sender", "a"}})->result);
  // A string payload is recorded as given, with no __seq, unlike the two turns around it.
  ASSERT_TRUE(client.call("conversation.speak", Json{{"name", "r"}, {"sender", "b"}, {"payload", "plain"}})->result);
  ASSERT_TRUE(client.call("conversation.speak", Json{{"name", "r"}, {"sender", "a"}})->result);

  struct Poll {
    Json since;
    std::vector<std::string> senders_and_seqs;
  };
  // Traced from the expected lists: b's turn has no object payload and is returned at every since;
  // since 3 keeps only it and drops a3, since 2 adds a3, and a since that is negative, fractional,
  // a string or null returns every turn.
  const std::vector<Poll> polls = {
      {Json(0), {"a1", "b-", "a3"}}, {Json(3), {"b-"}}, {Json(2), {"b-", "a3"}}, {Json(-1), {"a1", "b-", "a3"}},
      {Json(1.5), {"a1", "b-", "a3"}}, {Json("2"), {"a1", "b-", "a3"}}, {Json(nullptr), {"a1", "b-", "a3"}},
  };
  for (const auto& poll : polls) {
    SCOPED_TRACE(dumped(poll.since));
    const Json answer = result_of(client.call("conversation.poll", Json{{"name", "r"}, {"since", poll.since}}));
    std::vector<std::string> seen;
    for (const auto& turn : answer.at("turns")) {
      const Json& payload = turn.at("payload");
      // Each turn is rendered as sender plus __seq, or "-" when the payload is not an object: a1,
      // b-, a3.
      seen.push_back(turn.at("sender").get<std::string>() +
                     (payload.is_object() ? std::to_string(payload.at("__seq").get<int>()) : "-"));
    }
    EXPECT_EQ(seen, poll.senders_and_seqs);
    // The cursor is 3 whatever since is given, and the room is still open while the clock stands
    // still.
    EXPECT_EQ(answer.at("cursor"), 3);
    EXPECT_EQ(answer.at("terminated"), false);
    EXPECT_TRUE(answer.at("termination_reason").is_null());
  }

  // Silence: not closed by reading the transcript, closed by the next poll or describe.
  runtime.clock().advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(client.call("conversation.get_transcript", Json{{"name", "r"}})->result);
  EXPECT_EQ(runtime.events("terminated").size(), 0u);
  Json other = room;
  other["name"] = "r2";
  ASSERT_TRUE(client.call("conversation.create", other)->result);
  // "r" has now been silent 2000 ms and "r2", created after the first advance, 1000 ms; both are
  // closed for silence by the next poll or describe.
  runtime.clock().advance(std::chrono::milliseconds(1000));
  const Json polled = result_of(client.call("conversation.poll", Json{{"name", "r"}, {"since", 3}}));
  EXPECT_EQ(polled.at("terminated"), true);
  EXPECT_EQ(polled.at("termination_reason"), "silent_for");
  const Json described = result_of(client.call("conversation.describe", Json{{"name", "r2"}}));
  EXPECT_EQ(described.at("terminated"), true);
  EXPECT_EQ(described.at("termination_reason"), "silent_for");
  EXPECT_EQ(described.at("turns_recorded"), 0);
  EXPECT_EQ(described.at("cost_used_usd"), 0.0);
  EXPECT_EQ(described.at("tokens_used"), 0);
  // One terminated event per room: "r" and "r2".
  EXPECT_EQ(runtime.events("terminated").size(), 2u);
  EXPECT_TRUE(same(result_of(client.call("conversation.get_transcript", Json{{"name", "r2"}})), R"({"turns":[]})"));

  // Listing, with and without a tenant filter.
  Json acme = create_params("x");
  acme["tenant_id"] = "acme";
  ASSERT_TRUE(client.call("conversation.create", acme)->result);
  struct Listing {
    Json params;
    std::size_t rooms;
  };
  // Three rooms exist: "r" and "r2", both closed by silence but still listed, plus acme's "x". A
  // non-object payload, an empty object or a non-string tenant_id lists all three; a string
  // tenant_id filters, so "default" gives 2 and "acme" gives 1.
  for (const auto& listing : std::vector<Listing>{{Json(nullptr), 3}, {Json(5), 3}, {Json::object(), 3},
                                                  {Json{{"tenant_id", "default"}}, 2}, {Json{{"tenant_id", "acme"}}, 1},
                                                  {Json{{"tenant_id", "nobody"}}, 0}, {Json{{"tenant_id", 4}}, 3}}) {
    SCOPED_TRACE(dumped(listing.params));
    const Json listed = result_of(client.call("conversation.list_active", listing.params));
    EXPECT_EQ(listed.at("conversations").size(), listing.rooms);
  }

  // Closing by hand: any listed reason by its exact text, "manual" otherwise; a second closing
  // answers its own reason and keeps the first.
  struct Closing {
    std::string room;
    Json reason;  // null: absent
    std::string answered;
  };
  // Only an exact listed reason is kept: "Cost_Cap" and the number 7 both fall back to "manual",
  // as does a missing reason.
  const std::vector<Closing> closings = {
      {"c1", Json("cost_cap"), "cost_cap"}, {"c2", Json("Cost_Cap"), "manual"}, {"c3", Json(nullptr), "manual"},
      {"c4", Json("manual"), "manual"},     {"c5", Json(7), "manual"},          {"c6", Json("predicate"), "predicate"},
  };
  for (const auto& closing : closings) {
    SCOPED_TRACE(closing.room);
    ASSERT_TRUE(client.call("conversation.create", create_params(closing.room))->result);
    Json params{{"name", closing.room}};
    if (!closing.reason.is_null()) params["reason"] = closing.reason;
    EXPECT_TRUE(same(result_of(client.call("conversation.terminate", params)),
                     dumped(Json{{"name", closing.room}, {"reason", closing.answered}})));
  }
  // The second closing answers the reason it was given, but describe still shows the first,
  // cost_cap.
  EXPECT_TRUE(same(result_of(client.call("conversation.terminate", Json{{"name", "c1"}, {"reason", "token_cap"}})),
                   R"({"name":"c1","reason":"token_cap"})"));
  EXPECT_EQ(result_of(client.call("conversation.describe", Json{{"name", "c1"}})).at("termination_reason"), "cost_cap");
  EXPECT_EQ(error_of(client.call("conversation.terminate", Json{{"name", "ghost"}})).code,
            FrameworkErrorCode::ConversationNotFound);
  for (const auto& method : {"conversation.poll", "conversation.describe", "conversation.get_transcript"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(error_of(client.call(method, Json{{"name", "ghost"}})).message,
              "conversation 'ghost' not found for tenant 'default'");
    // Each read method refuses a non-object payload with its own name in the message.
    EXPECT_EQ(error_of(client.call(method, Json("r"))).message, std::string(method) + " requires a JSON object payload");
  }
}

TEST(ConversationReadTest, ATranscriptAboveTheFrameLimitAnswersAnErrorAndTheConnectionGoesOn) {
  ConversationRuntime runtime({});
  auto& client = runtime.client("client");
  ASSERT_TRUE(client.call("conversation.create", create_params("long"))->result);
  // Eight turns of 1000 characters each are recorded while the message size limit is still as
  // configured.
  const std::string text(1000, 'x');
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(client.call("conversation.speak", Json{{"name", "long"}, {"sender", "a"}, {"text", text}})->result);
  }
  // Lowered only after the turns are stored, so the whole transcript, which holds over 8000
  // characters of text, no longer fits in one message.
  agent_proto::codec::set_max_message_bytes(4096);
  const FrameworkError error = error_of(client.call("conversation.get_transcript", Json{{"name", "long"}}));
  EXPECT_EQ(error.code, FrameworkErrorCode::ProtoCodecError);
  EXPECT_TRUE(error.message.starts_with("Message too large: ")) << error.message;
  // On the same connection, a poll from since 7 returns only the eighth turn, which fits, so the
  // oversized answer did not end the connection.
  const Json polled = result_of(client.call("conversation.poll", Json{{"name", "long"}, {"since", 7}}));
  EXPECT_EQ(polled.at("turns").size(), 1u);
}

TEST(ConversationScopeTest, EachRequestNeedsItsScope) {
  ConversationRuntime runtime({.keys = true});
  auto& admin = runtime.client("admin", Scope::admin);
  // The room is made by an admin client, so the refusals below come from the callers' scopes and
  // not from a missing room.
  ASSERT_TRUE(admin.call("conversation.create", create_params("r"))->result);
  auto& reader = runtime.client("reader", Scope::read);
  auto& runner = runtime.client("runner", Scope::run);
  struct Case {
    StandInExtension* client;
    std::string method;
    Json params;
    std::string required;
  };
  // A read key may not speak (run is required), and a run key may neither terminate nor list rooms
  // (conversation_admin is required).
  const std::vector<Case> cases = {
      {&reader, "conversation.speak", Json{{"name", "r"}, {"sender", "a"}}, "run"},
      {&runner, "conversation.terminate", Json{{"name", "r"}}, "conversation_admin"},
      {&runner, "conversation.list_active", Json::object(), "conversation_admin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const FrameworkError error = error_of(c.client->call(c.method, c.params));
    EXPECT_EQ(error.code, FrameworkErrorCode::AuthorizationDenied);
    EXPECT_TRUE(error.message.starts_with("scope '" + c.required + "' required to call this RPC")) << error.message;
  }
  // The requests each scope may make still work: read may describe, run may read the transcript.
  EXPECT_TRUE(result_of(reader.call("conversation.describe", Json{{"name", "r"}})).at("terminated") == false);
  EXPECT_EQ(result_of(runner.call("conversation.get_transcript", Json{{"name", "r"}})).at("turns").size(), 0u);
}

// In multi-tenant operation an organisation neither sees nor changes another's rooms, and a
// connection speaks only as the workers it registered unless it may administer conversations.
TEST(ConversationTenantTest, OrganisationsAndWorkersStayApart) {
  // Keys are required so each connection belongs to an organisation: a and worker_w in org_a, b in
  // org_b.
  ConversationRuntime runtime({.multi_tenant = true, .keys = true});
  auto& a = runtime.client("client-a", Scope::run);
  auto& b = runtime.client("client-b", Scope::run, runtime.org_b());
  auto& worker_w = runtime.extension("ext-w", {"w"}, Scope::run);
  // In multi-tenant operation the room's tenant is the caller's organisation, so a's and b's rooms
  // named "r" are separate rooms.
  const Json created = result_of(a.call("conversation.create", create_params("r", {"w", "v"})));
  EXPECT_EQ(created.at("tenant_id"), runtime.org_a());
  ASSERT_TRUE(result_of(b.call("conversation.create", create_params("r", {"w"}))).at("tenant_id") == runtime.org_b());

  // b addresses its own "r" without a tenant, and may not name a's.
  for (const auto& method : {"conversation.describe", "conversation.poll", "conversation.get_transcript",
                             "conversation.next_speaker"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(result_of(b.call(method, Json{{"name", "r"}})).is_object(), true);
    // Naming another organisation's tenant is refused outright, not answered as not found.
    const FrameworkError denied = error_of(b.call(method, Json{{"name", "r"}, {"tenant_id", runtime.org_a()}}));
    EXPECT_EQ(denied.code, FrameworkErrorCode::AuthorizationDenied);
    EXPECT_EQ(denied.message, "tenant '" + runtime.org_a() + "' is not the caller's organisation");
  }
  EXPECT_EQ(error_of(b.call("conversation.join", Json{{"name", "r"}, {"worker", "w"}, {"tenant_id", runtime.org_a()}}))
                .code,
            FrameworkErrorCode::AuthorizationDenied);
  Json named_other = create_params("s");
  named_other["tenant_id"] = runtime.org_a();
  // Creating a room under another organisation's tenant is refused the same way.
  EXPECT_EQ(error_of(b.call("conversation.create", named_other)).code, FrameworkErrorCode::AuthorizationDenied);

  // Speaking as a worker: the extension that registered it may; another connection may not.
  EXPECT_TRUE(worker_w.call("conversation.speak", Json{{"name", "r"}, {"sender", "w"}})->result);
  struct Case {
    std::string method;
    Json params;
  };
  // Each of these acts as w, as sender, worker or caller; from a, which did not register w, each
  // is refused and the message asks for conversation_admin.
  const std::vector<Case> acting_as_w = {
      {"conversation.speak", Json{{"name", "r"}, {"sender", "w"}}},
      {"conversation.pass", Json{{"name", "r"}, {"sender", "w"}}},
      {"conversation.join", Json{{"name", "r"}, {"worker", "w"}}},
      {"conversation.leave", Json{{"name", "r"}, {"worker", "w"}}},
      {"conversation.give_floor", Json{{"name", "r"}, {"target", "v"}, {"caller", "w"}}},
  };
  for (const auto& c : acting_as_w) {
    SCOPED_TRACE(c.method);
    const FrameworkError error = error_of(a.call(c.method, c.params));
    EXPECT_EQ(error.code, FrameworkErrorCode::AuthorizationDenied);
    EXPECT_TRUE(error.message.starts_with("scope 'conversation_admin' required to call this RPC")) << error.message;
  }
  // The refused calls added nothing: the transcript still holds only worker_w's single turn.
  EXPECT_EQ(result_of(a.call("conversation.get_transcript", Json{{"name", "r"}})).at("turns").size(), 1u);
  auto& admin = runtime.client("admin-a", Scope::admin);
  // A conversation_admin key in org_a may speak as any worker.
  EXPECT_TRUE(admin.call("conversation.speak", Json{{"name", "r"}, {"sender", "w"}})->result);
  // b's room of the same name is untouched, and b lists only its own rooms.
  EXPECT_EQ(result_of(b.call("conversation.describe", Json{{"name", "r"}})).at("turns_recorded"), 0);
  auto& b_admin = runtime.client("admin-b", Scope::admin, runtime.org_b());
  // b_admin lists only org_b's room, and naming org_a's tenant in the filter is refused.
  const Json listed = result_of(b_admin.call("conversation.list_active", Json::object()));
  ASSERT_EQ(listed.at("conversations").size(), 1u);
  EXPECT_EQ(listed.at("conversations")[0].at("tenant_id"), runtime.org_b());
  EXPECT_EQ(error_of(b_admin.call("conversation.list_active", Json{{"tenant_id", runtime.org_a()}})).code,
            FrameworkErrorCode::AuthorizationDenied);
}

TEST(ConversationTenantTest, SingleTenantOperationKeepsTheTenantParameterAndAnyWorker) {
  // Keys are on but multi_tenant is off, so tenant_id is taken as given and identities are not
  // bound to connections.
  ConversationRuntime runtime({.keys = true});
  auto& client = runtime.client("client", Scope::run);
  runtime.extension("ext-w", {"w"});
  const Json created = result_of(client.call("conversation.create", create_params("r", {"w"})));
  EXPECT_EQ(created.at("tenant_id"), "default");
  // The client speaks as w though the extension registered it.
  EXPECT_TRUE(client.call("conversation.speak", Json{{"name", "r"}, {"sender", "w"}})->result);
  Json other = create_params("r", {"w"});
  other["tenant_id"] = "elsewhere";
  EXPECT_EQ(result_of(client.call("conversation.create", other)).at("tenant_id"), "elsewhere");
  EXPECT_TRUE(client.call("conversation.speak", Json{{"name", "r"}, {"sender", "w"}, {"tenant_id", "elsewhere"}})->result);
}

// "conversation.resume" over the socket: a room stored by this runtime and not held (as after a
// restart) comes back with its turns; the answer keeps the turns after "since"; errors.
TEST(ConversationResumeTest, BringsBackAStoredRoom) {
  ConversationRuntime runtime({.store = true});
  auto& client = runtime.client("client");
  // An unknown name and a non-object payload are refused before anything is loaded.
  EXPECT_EQ(error_of(client.call("conversation.resume", Json{{"name", "never"}})).message,
            "no persisted conversation 'never' for tenant 'default'");
  EXPECT_EQ(error_of(client.call("conversation.resume", Json::array())).message,
            "conversation.resume requires a JSON object payload");
  Json room = create_params("kept");
  room["transcript_persist"] = "db";
  ASSERT_TRUE(client.call("conversation.create", room)->result);
  // Three turns, numbered 1 to 3.
  for (const auto& sender : {"a", "b", "a"}) {
    ASSERT_TRUE(client.call("conversation.speak", Json{{"name", "kept"}, {"sender", sender}})->result);
  }
  // A held room is left as it is; the answer is the stored room.
  const Json held = result_of(client.call("conversation.resume", Json{{"name", "kept"}, {"since", 2}}));
  EXPECT_EQ(held.at("transcript").size(), 2u);
  EXPECT_EQ(held.at("config").at("name"), "kept");
  EXPECT_EQ(runtime.active_rooms(), 1);
  // Not held any more (as after a restart): resumed whole, answered from sequence 2 on.
  const auto handle = runtime.manager().expect_room("default", "kept").value();
  // Dropping the held room under its key and handle leaves only the stored copy, as after a
  // restart.
  ASSERT_TRUE(runtime.manager().remove_if_same(conversation::ConversationManager::key("default", "kept"), handle));
  const Json resumed =
      result_of(client.call("conversation.resume", Json{{"name", "kept"}, {"since", 2}, {"tenant_id", "default"}}));
  EXPECT_EQ(resumed.at("transcript").size(), 2u);
  EXPECT_EQ(resumed.at("transcript")[0].at("payload").at("__seq"), 2);
  // The resumed room has all three turns, and numbering continues from the store: the next speak
  // gets sequence 4.
  EXPECT_EQ(result_of(client.call("conversation.describe", Json{{"name", "kept"}})).at("turns_recorded"), 3);
  EXPECT_EQ(result_of(client.call("conversation.speak", Json{{"name", "kept"}, {"sender", "b"}})).at("payload").at("__seq"),
            4);
}

TEST(ConversationResumeTest, NeedsAStore) {
  ConversationRuntime runtime({});
  auto& client = runtime.client("client");
  // Without a store, resume is refused with ConversationNotFound, and the message names the
  // missing DB-backed storage.
  const FrameworkError error = error_of(client.call("conversation.resume", Json{{"name", "kept"}}));
  EXPECT_EQ(error.code, FrameworkErrorCode::ConversationNotFound);
  EXPECT_EQ(error.message, "conversation_resume requires DB-backed storage");
}

}  // namespace
}  // namespace agent_runtime::server::conversation_methods_test
