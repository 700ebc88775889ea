// The seven session requests over the runtime's socket, against each kind of session store (the
// session files, the store of a connected extension, an SQLite database): their answers, the
// version stamp and both conflicts with their details, parameter refusals before any store call,
// the model's refusals with nothing stored, the "session" events only after a successful store
// call, two saves racing with one stamp, a branch racing a save, and organisations kept apart in
// multi-tenant operation.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent_auth/scope.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/auth/db_backed_api_key_store.hpp"
#include "agent_sessions/model/session_json.hpp"
#include "contract/forwarding_storage.hpp"
#include "support/issued_keys.hpp"
#include "support/session_runtime.hpp"
#include "support/sessions.hpp"

namespace agent_runtime::server::session_requests_test {
namespace {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::ResponseMsg;
using agent_sessions::model::Session;
using test_support::SessionRuntime;
using test_support::SessionStoreKind;

// Expects text that parses as JSON, since the parse result is dereferenced directly; callers pass
// the dumped answer of a successful load.
Json parsed(std::string_view text) { return *agent_proto::json::parse(text); }

// A session of three nodes n0 <- n1 <- n2 headed by n2, as its JSON value.
Json chain(std::string id) {
  // Built from `chain_session` with three nodes, so lists report a node_count of 3 and "n0" and
  // "n1" exist for branches and checkpoints.
  return agent_sessions::model::session_to_json(agent_sessions::test_support::chain_session(std::move(id), 3));
}

// Gives a single string that test assertions can compare and print: an error becomes "error " plus
// its text, and a success is the dumped result, or a default Json when the result is absent.
std::string text_of(const ResponseMsg& response) {
  if (response.error) return "error " + response.error->text();
  return agent_proto::json::dump(response.result.value_or(Json()));
}

// The error of a Response; INTERNAL_ERROR "succeeded" when it has none.
FrameworkError error_of(const ResponseMsg& response) {
  if (response.error) return *response.error;
  return FrameworkError(FrameworkErrorCode::InternalError, "succeeded: " + text_of(response));
}

// The "updated_at" of a save's answer.
std::string stamp_of(const ResponseMsg& response) {
  if (!response.result) return "error " + text_of(response);
  return response.result->at("updated_at").get<std::string>();
}

// Each test gets a fresh runtime for the store kind it is instantiated with, so every test starts
// with no sessions and no events, as the first list in SavesListsLoadsAndDeletes checks.
class SessionMethodsTest : public testing::TestWithParam<SessionStoreKind> {
 protected:
  // GetParam() is usable here because the fixture is built for one parameter before the test body
  // runs.
  SessionRuntime runtime_{GetParam()};

  ResponseMsg call(std::string_view method, const Json& params) { return runtime_.call(method, params); }
  // An empty optional leaves "expected_updated_at" out entirely, while an optional holding a null
  // Json sends the key with null. AStampForAnUnstoredSessionConflictsWithoutOne relies on that
  // difference.
  ResponseMsg save(const Json& session, const std::optional<Json>& expected = std::nullopt) {
    Json params{{"session", session}};
    if (expected) params["expected_updated_at"] = *expected;
    return call("session.save", params);
  }
  // The stored session as JSON, or the error's text.
  std::string stored(const std::string& id) { return text_of(call("session.load", Json{{"id", id}})); }
};

// Two saves without a stamp both overwrite unconditionally, and each gets its own stamp. That is
// why the later checks use the second stamp as the stored one.
TEST_P(SessionMethodsTest, SavesListsLoadsAndDeletes) {
  EXPECT_EQ(text_of(call("session.list", Json::object())), R"({"sessions":[]})");
  const Json session = chain("s1");
  const ResponseMsg first = save(session);
  const ResponseMsg second = save(session);
  ASSERT_TRUE(first.result) << text_of(first);
  ASSERT_TRUE(second.result) << text_of(second);
  EXPECT_EQ(first.result->at("id"), "s1");
  EXPECT_NE(stamp_of(first), stamp_of(second));
  // The stamp must parse as RFC 3339 and carry the "Z" UTC mark rather than a numeric offset.
  ASSERT_TRUE(agent_proto::time::parse_rfc3339(stamp_of(second)).has_value());
  EXPECT_TRUE(stamp_of(second).ends_with("Z"));

  // The client's own updated_at is never stored; everything else is.
  Json expected = session;
  // The expected stored value is the sent session with only "updated_at" replaced by the server's
  // latest stamp.
  expected["updated_at"] = stamp_of(second);
  EXPECT_EQ(stored("s1"), agent_proto::json::dump(expected));
  // The list answers summaries, not sessions. They hold the head n2, no checkpoints and three
  // nodes.
  EXPECT_EQ(text_of(call("session.list", Json::object())),
            R"({"sessions":[{"active_branch":"n2","checkpoint_count":0,"created_at":"2025-01-02T03:04:05Z","id":"s1",)"
            R"("node_count":3,"updated_at":")" +
                stamp_of(second) + R"("}]})");

  EXPECT_EQ(text_of(call("session.delete", Json{{"id", "s1"}})), R"({"id":"s1"})");
  EXPECT_EQ(text_of(call("session.list", Json::object())), R"({"sessions":[]})");
  // Only the two saves and the load made by `stored` appear. The list calls and the delete add no
  // "session" event, and the load's event carries no stamp.
  EXPECT_EQ(runtime_.session_events(),
            (std::vector<std::string>{R"(saved {"id":"s1","node_count":3,"updated_at":")" + stamp_of(first) + R"("})",
                                      R"(saved {"id":"s1","node_count":3,"updated_at":")" + stamp_of(second) + R"("})",
                                      R"(loaded {"id":"s1","node_count":3})"}));
}

// The second save passes because it names the stamp the first one stored. After it, the stored
// stamp is the second's, so repeating the first stamp conflicts.
TEST_P(SessionMethodsTest, ASaveWithTheLastStampPassesAndARepeatConflicts) {
  const Json session = chain("s1");
  const std::string first = stamp_of(save(session));
  const ResponseMsg second = save(session, Json(first));
  ASSERT_TRUE(second.result) << text_of(second);

  const FrameworkError conflict = error_of(save(session, Json(first)));
  EXPECT_EQ(conflict.code, FrameworkErrorCode::SessionVersionConflict);
  // Turns a stamp into the form the conflict message uses, while the details carry the stamps as
  // RFC 3339 text.
  const auto in_message = [](const std::string& stamp) {
    return agent_proto::time::format_in_message(*agent_proto::time::parse_rfc3339(stamp));
  };
  EXPECT_EQ(conflict.message, "Session 's1' was modified concurrently; expected updated_at " + in_message(first) +
                                  " but stored is " + in_message(stamp_of(second)));
  // The details give the client the stored stamp, so it can reload and retry. The error itself is
  // still marked not retryable.
  EXPECT_EQ(conflict.details,
            (Json{{"actual_updated_at", stamp_of(second)}, {"expected_updated_at", first}, {"id", "s1"}}));
  EXPECT_FALSE(conflict.retryable);

  // A stamp with another offset names the same instant.
  const auto instant = *agent_proto::time::parse_rfc3339(stamp_of(second));
  // Rewrites the stored instant with a "+00:00" mark instead of "Z", so the text differs while the
  // instant is the same. The save passing shows stamps are compared as instants.
  const std::string shifted = agent_proto::time::format_rfc3339(instant, agent_proto::time::Fraction::when_nonzero,
                                                                agent_proto::time::UtcMark::plus_zero);
  EXPECT_TRUE(save(session, Json(shifted)).result) << shifted;
}

// With no stored record, any non-null stamp conflicts, and "actual_updated_at" is null.
TEST_P(SessionMethodsTest, AStampForAnUnstoredSessionConflictsWithoutOne) {
  const Json session = chain("fresh");
  const FrameworkError conflict = error_of(save(session, Json("2025-01-02T03:04:05.5+01:00")));
  EXPECT_EQ(conflict.code, FrameworkErrorCode::SessionVersionConflict);
  // The +01:00 offset is taken off, so 03:04:05.5 becomes 02:04:05.500 UTC. The message and
  // details both show the normalised instant with milliseconds.
  EXPECT_EQ(conflict.message,
            "Session 'fresh' has no stored record; expected_updated_at 2025-01-02 02:04:05.500 UTC cannot match");
  EXPECT_EQ(
      conflict.details,
      (Json{{"actual_updated_at", nullptr}, {"expected_updated_at", "2025-01-02T02:04:05.500Z"}, {"id", "fresh"}}));
  // The refused save stored nothing.
  EXPECT_EQ(text_of(call("session.list", Json::object())), R"({"sessions":[]})");

  // A null stamp is no stamp: the save creates the session.
  EXPECT_TRUE(save(session, Json()).result);
  // Exactly one session exists after the save with a null stamp.
  EXPECT_EQ(call("session.list", Json::object()).result->at("sessions").size(), 1U);
}

// Bad parameters are refused in the order they are read, before any store is called: nothing
// is stored and no event is emitted.
TEST_P(SessionMethodsTest, RefusesBadParametersBeforeTheStore) {
  // Removing a node's "role" leaves valid JSON that fails only when decoded as a Session.
  Json bad_node = chain("s1");
  bad_node["nodes"]["n1"].erase("role");
  struct Case {
    std::string_view name;
    std::string method;
    Json params;
    std::string message;
  };
  // Several cases carry more than one bad parameter, and the expected message names the first one
  // read. BranchIdFirst lacks both keys but names 'id'. SaveWithoutSession's stamp of 5 goes
  // unmentioned. LoadWithNumberId shows a non-text id counts as missing.
  const std::vector<Case> cases = {
      {"LoadWithoutId", "session.load", Json::object(), "session.load missing 'id'"},
      {"LoadWithNumberId", "session.load", Json{{"id", 7}}, "session.load missing 'id'"},
      {"DeleteWithoutId", "session.delete", Json{{"id", nullptr}}, "session.delete missing 'id'"},
      {"BranchIdFirst", "session.branch", Json::object(), "session.branch missing 'id'"},
      {"BranchWithoutNode", "session.branch", Json{{"id", "s1"}}, "session.branch missing 'from_node_id'"},
      {"CheckpointWithoutName", "session.checkpoint_create", Json{{"id", "s1"}, {"node_id", "n0"}},
       "session.checkpoint_create missing 'name'"},
      {"RestoreWithoutName", "session.checkpoint_restore", Json{{"id", "s1"}},
       "session.checkpoint_restore missing 'name'"},
      {"SaveWithoutSession", "session.save", Json{{"expected_updated_at", 5}}, "session.save missing 'session'"},
      {"SaveOfANonObject", "session.save", Json{{"session", "s1"}},
       "Invalid session payload: invalid type: string \"s1\", expected struct Session"},
      {"SaveOfABadNode", "session.save", Json{{"session", bad_node}}, "Invalid session payload: missing field `role`"},
      {"StampAsNumber", "session.save", Json{{"session", chain("s1")}, {"expected_updated_at", 5}},
       "session.save 'expected_updated_at' must be an RFC3339 datetime: invalid type: integer `5`, expected an RFC "
       "3339 formatted date and time string"},
      {"StampNotATime", "session.save", Json{{"session", chain("s1")}, {"expected_updated_at", "yesterday"}},
       "session.save 'expected_updated_at' must be an RFC3339 datetime: input contains invalid characters"},
  };
  // Every refusal here is PROTO_MALFORMED_MESSAGE with no details and not retryable. This sets it
  // apart from the store's and the model's refusals below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameworkError error = error_of(call(c.method, c.params));
    EXPECT_EQ(error.code, FrameworkErrorCode::ProtoMalformedMessage);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.details, std::nullopt);
    EXPECT_FALSE(error.retryable);
  }
  EXPECT_EQ(text_of(call("session.list", Json::object())), R"({"sessions":[]})");
  EXPECT_TRUE(runtime_.session_events().empty());
}

// The branch and checkpoint calls carry every parameter any of them reads. That way the parameter
// checks pass, and the store's not-found answer is what comes back.
TEST_P(SessionMethodsTest, UnknownSessionsAnswerTheStoresError) {
  const FrameworkError missing = error_of(call("session.load", Json{{"id", "nope"}}));
  EXPECT_EQ(missing.code, FrameworkErrorCode::SessionNotFound);
  EXPECT_EQ(missing.message, "Session 'nope' not found");
  for (const std::string_view method : {"session.branch", "session.checkpoint_create", "session.checkpoint_restore"}) {
    SCOPED_TRACE(method);
    // One params object serves all three methods, since each ignores the keys it does not read.
    const FrameworkError error = error_of(call(method, Json{{"id", "nope"}, {"from_node_id", "n0"}, {"name", "cp"}}));
    EXPECT_EQ(error.code, FrameworkErrorCode::SessionNotFound);
  }
  EXPECT_TRUE(runtime_.session_events().empty());
}

// The branch answers the whole updated session, so it can be compared with the stored text
// directly.
TEST_P(SessionMethodsTest, BranchMakesANodeTheHead) {
  ASSERT_TRUE(save(chain("s1")).result);
  const ResponseMsg labelled = call("session.branch", Json{{"id", "s1"}, {"from_node_id", "n0"}, {"label", "retry"}});
  ASSERT_TRUE(labelled.result) << text_of(labelled);
  EXPECT_EQ(labelled.result->at("active_branch"), "n0");
  EXPECT_EQ(labelled.result->at("nodes").at("n0").at("metadata").at("branch_label"), "retry");
  EXPECT_EQ(stored("s1"), agent_proto::json::dump(*labelled.result));

  // A label that is not a text counts as none: the node keeps its label.
  const ResponseMsg unlabelled = call("session.branch", Json{{"id", "s1"}, {"from_node_id", "n0"}, {"label", 7}});
  ASSERT_TRUE(unlabelled.result) << text_of(unlabelled);
  EXPECT_EQ(unlabelled.result->at("nodes").at("n0").at("metadata").at("branch_label"), "retry");

  // Four events, in this order: the save, the labelled branch, the load made by `stored`, then the
  // unlabelled branch.
  const std::vector<std::string> events = runtime_.session_events();
  ASSERT_EQ(events.size(), 4U);
  EXPECT_EQ(events[1], R"(branched {"from_node_id":"n0","id":"s1","label":"retry"})");
  // A non-text label is reported as null in the event, although the node keeps its earlier label.
  EXPECT_EQ(events[3], R"(branched {"from_node_id":"n0","id":"s1","label":null})");
}

// Without "node_id", the checkpoint is placed at the head n2.
TEST_P(SessionMethodsTest, CheckpointsAreCreatedMovedAndRestored) {
  ASSERT_TRUE(save(chain("s1")).result);
  const ResponseMsg at_head = call("session.checkpoint_create", Json{{"id", "s1"}, {"name", "cp"}});
  ASSERT_TRUE(at_head.result) << text_of(at_head);
  EXPECT_EQ(at_head.result->at("name"), "cp");
  EXPECT_EQ(at_head.result->at("node_id"), "n2");
  EXPECT_EQ(at_head.result->at("session").at("checkpoints"), (Json{{"cp", "n2"}}));

  // Creating a checkpoint with an existing name moves it to the new node. It does not add a second
  // entry.
  const ResponseMsg moved = call("session.checkpoint_create", Json{{"id", "s1"}, {"name", "cp"}, {"node_id", "n1"}});
  ASSERT_TRUE(moved.result) << text_of(moved);
  EXPECT_EQ(moved.result->at("session").at("checkpoints"), (Json{{"cp", "n1"}}));
  EXPECT_EQ(stored("s1"), agent_proto::json::dump(moved.result->at("session")));

  // Restoring sets the head to the checkpoint's node, n1 here.
  const ResponseMsg restored = call("session.checkpoint_restore", Json{{"id", "s1"}, {"name", "cp"}});
  ASSERT_TRUE(restored.result) << text_of(restored);
  EXPECT_EQ(restored.result->at("active_branch"), "n1");
  EXPECT_EQ(stored("s1"), agent_proto::json::dump(*restored.result));

  // Six events: save, two checkpoint_created, the load by `stored`, checkpoint_restored, and
  // another load by `stored`.
  const std::vector<std::string> events = runtime_.session_events();
  ASSERT_EQ(events.size(), 6U);
  EXPECT_EQ(events[1], R"(checkpoint_created {"id":"s1","name":"cp","node_id":"n2"})");
  EXPECT_EQ(events[2], R"(checkpoint_created {"id":"s1","name":"cp","node_id":"n1"})");
  EXPECT_EQ(events[4], R"(checkpoint_restored {"id":"s1","name":"cp","node_id":"n1"})");
}

// A refusal of the session model answers SESSION_STORAGE_ERROR with the model's text alone; the
// stored session stays as it was and no event is emitted.
TEST_P(SessionMethodsTest, ModelRefusalsStoreNothing) {
  // A session without "active_branch" is still accepted by save. This gives CheckpointWithoutHead
  // a stored session that has no head.
  Json headless = chain("headless");
  headless.erase("active_branch");
  ASSERT_TRUE(save(chain("s1")).result);
  ASSERT_TRUE(save(headless).result);
  const std::string before = stored("s1");
  const std::string headless_before = stored("headless");
  // Counted after the two loads above, since each `stored` call itself emits a "loaded" event.
  const std::size_t events_before = runtime_.session_events().size();
  struct Case {
    std::string_view name;
    std::string method;
    Json params;
    std::string message;
  };
  // In each case the session exists and the parameters are well-formed, so the refusal comes from
  // the session model after the load.
  const std::vector<Case> cases = {
      {"BranchFromUnknownNode", "session.branch", Json{{"id", "s1"}, {"from_node_id", "zzz"}},
       "node 'zzz' not found in session"},
      {"CheckpointAtUnknownNode", "session.checkpoint_create", Json{{"id", "s1"}, {"name", "cp"}, {"node_id", "n9"}},
       "node 'n9' not found in session"},
      {"CheckpointWithoutHead", "session.checkpoint_create", Json{{"id", "headless"}, {"name", "cp"}},
       "session has no active branch"},
      {"RestoreUnknownCheckpoint", "session.checkpoint_restore", Json{{"id", "s1"}, {"name", "gone"}},
       "checkpoint 'gone' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameworkError error = error_of(call(c.method, c.params));
    EXPECT_EQ(error.code, FrameworkErrorCode::SessionStorageError);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.details, std::nullopt);
  }
  EXPECT_EQ(stored("s1"), before);
  EXPECT_EQ(stored("headless"), headless_before);
  // Only the two loads just made.
  EXPECT_EQ(runtime_.session_events().size(), events_before + 2);
}

// Two saves carrying the same stamp, sent together: exactly one is stored, the other conflicts
// with the winner's stamp.
// The stores this runtime locks: its session files and its database. An extension's store keeps
// the race of two saves with one stamp.
class SessionRaceTest : public SessionMethodsTest {};

TEST_P(SessionRaceTest, OfTwoSavesWithOneStampOneWins) {
  ASSERT_TRUE(save(chain("s1")).result);
  // Twenty rounds give the two requests many chances to interleave. Each round reads the current
  // stamp first, so both saves name the stamp that is actually stored.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const Json current = parsed(stored("s1")).at("updated_at");
    const Json params{{"session", chain("s1")}, {"expected_updated_at", current}};
    // Both requests are sent before any reply is read, so the runtime may handle them
    // concurrently. The replies are then matched by request id.
    const std::string a = runtime_.client().request("session.save", params);
    const std::string b = runtime_.client().request("session.save", params);
    const auto replies = runtime_.client().receive_replies({a, b});
    const ResponseMsg first = *test_support::StandInExtension::response_of(replies.at(a));
    const ResponseMsg second = *test_support::StandInExtension::response_of(replies.at(b));
    // Exactly one of the two succeeds: both succeeding would mean both checked the same old stamp.
    ASSERT_NE(first.result.has_value(), second.result.has_value()) << text_of(first) << " / " << text_of(second);
    const FrameworkError conflict = error_of(first.result ? second : first);
    EXPECT_EQ(conflict.code, FrameworkErrorCode::SessionVersionConflict);
    // The loser's "actual_updated_at" is the winner's new stamp. This shows the loser's check ran
    // after the winner had stored.
    EXPECT_EQ(conflict.details->at("actual_updated_at"), stamp_of(first.result ? first : second));
  }
}

// Supplies the suffix gtest appends to each instantiated test's name.
std::string store_name(const testing::TestParamInfo<SessionStoreKind>& info) {
  return test_support::store_kind_name(info.param);
}

// All three store kinds run the request tests. Only the file and SQLite stores run the race suite
// below.
INSTANTIATE_TEST_SUITE_P(Stores, SessionMethodsTest,
                         testing::Values(SessionStoreKind::file, SessionStoreKind::remote, SessionStoreKind::sqlite),
                         store_name);
INSTANTIATE_TEST_SUITE_P(LockedStores, SessionRaceTest,
                         testing::Values(SessionStoreKind::file, SessionStoreKind::sqlite), store_name);

// The stand-in extension's store: a failed save answers the extension's error and emits nothing,
// for a save and for a change whose load succeeded.
TEST(SessionMethodsRemoteTest, AFailedStoreCallEmitsNoEvent) {
  // The session is saved first, so the branch and checkpoint calls below load it successfully and
  // fail only at their store call.
  SessionRuntime runtime(SessionStoreKind::remote);
  ASSERT_TRUE(runtime.call("session.save", Json{{"session", chain("s1")}}).result);
  // From here on, saves of "s1" fail at the extension's store while its loads still succeed.
  runtime.stand_in_store().refuse_saves_of("s1");
  for (const auto& [method, params] :
       std::vector<std::pair<std::string, Json>>{{"session.save", Json{{"session", chain("s1")}}},
                                                 {"session.branch", Json{{"id", "s1"}, {"from_node_id", "n0"}}},
                                                 {"session.checkpoint_create", Json{{"id", "s1"}, {"name", "cp"}}}}) {
    SCOPED_TRACE(method);
    const FrameworkError error = error_of(runtime.call(method, params));
    EXPECT_EQ(error.code, FrameworkErrorCode::SessionStorageError);
    EXPECT_EQ(error.message, "read-only session");
  }
  // The single event is the save made before refusal was switched on.
  const std::vector<std::string> events = runtime.session_events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_TRUE(events[0].starts_with("saved ")) << events[0];
}

// A database whose first load of the session "s1" after `arm` waits until a save of it has
// completed, or 200 ms have passed: the request that loaded carries on only once another request
// could have stored the session in between, which is when an update would be lost. With the
// session's lock held no other request's save comes, and the wait ends at its bound.
class DelayedLoadStorage final : public agent_storage::contract::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;

  // The load is forwarded first and its result is held through the wait. The caller then gets the
  // record as it was before any save made during the wait.
  agent_storage::StorageResult<agent_storage::sessions::SessionBlobRecord> load_session(std::string org_id,
                                                                                        std::string id) override {
    auto loaded = co_await ForwardingStorage::load_session(std::move(org_id), id);
    // `exchange(false)` makes arming one-shot: only the first load of "s1" after `arm` waits, and
    // later loads pass straight through.
    if (id == "s1" && armed_.exchange(false)) {
      waiting_ = true;
      // The timer runs on the coroutine's own executor and is awaited asynchronously. The executor
      // can then run other requests while this load waits, up to 40 steps of 5 ms, which is 200
      // ms.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      for (int step = 0; step < 40 && !saved_.load(); ++step) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      waiting_ = false;
    }
    co_return loaded;
  }

  agent_storage::StorageResult<agent_storage::sessions::SessionBlobRecord> upsert_session(
      agent_storage::sessions::UpsertSessionRequest request) override {
    // The id is read before `request` is moved into the forwarded call.
    const bool watched = request.id == "s1";
    auto upserted = co_await ForwardingStorage::upsert_session(std::move(request));
    // Set once the inner upsert has returned, whatever its result, which ends a waiting load at
    // its next 5 ms step.
    if (watched) saved_ = true;
    co_return upserted;
  }

  // `saved_` is cleared before `armed_` is set, so a save completed before arming cannot end the
  // next wait early.
  void arm() {
    saved_ = false;
    armed_ = true;
  }
  // Whether the armed load is waiting now.
  bool waiting() const { return waiting_.load(); }

 private:
  // These flags are atomic because the test thread polls `waiting_` while the runtime's threads
  // run the storage calls.
  std::atomic<bool> armed_ = false;
  std::atomic<bool> saved_ = false;
  std::atomic<bool> waiting_ = false;
};

// Runs an SQLite store wrapped in DelayedLoadStorage, so a test can hold one request inside its
// load while sending another.
class SessionLockTest : public testing::Test {
 protected:
  // Waits until the armed load waits; false when that has not happened within ten seconds.
  bool load_waits() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!delayed_->waiting()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // The factory keeps a shared pointer to the wrapper it hands to the runtime, so the test can arm
  // it. `delayed_` is declared before `runtime_`, so if runtime_'s construction calls the factory,
  // `delayed_` is already initialised and is not reset afterwards.
  SessionLockTest()
      : runtime_(SessionStoreKind::sqlite, test_support::ServerBuilder::base_config(),
                 [this](std::shared_ptr<agent_storage::Storage> inner) {
                   delayed_ = std::make_shared<DelayedLoadStorage>(std::move(inner));
                   return delayed_;
                 }) {}

  std::shared_ptr<DelayedLoadStorage> delayed_;
  SessionRuntime runtime_;
};

TEST_F(SessionLockTest, ASaveCheckedAgainstAStampWaitsForTheOtherSave) {
  // The first save has no stamp, and its stamp is what both racing saves expect.
  const std::string stamp = stamp_of(runtime_.call("session.save", Json{{"session", chain("s1")}}));
  Json params{{"session", chain("s1")}, {"expected_updated_at", stamp}};
  // Request a's load of "s1", made to check its stamp, will wait for a save or for 200 ms.
  delayed_->arm();
  const std::string a = runtime_.client().request("session.save", params);
  ASSERT_TRUE(load_waits());
  // Request b is sent while a is held in its load. With the session locked, b cannot store in
  // between, so a's wait runs to its bound.
  const std::string b = runtime_.client().request("session.save", params);
  const auto replies = runtime_.client().receive_replies({a, b});
  const ResponseMsg first = *test_support::StandInExtension::response_of(replies.at(a));
  const ResponseMsg second = *test_support::StandInExtension::response_of(replies.at(b));
  ASSERT_NE(first.result.has_value(), second.result.has_value()) << text_of(first) << " / " << text_of(second);
  const ResponseMsg& winner = first.result ? first : second;
  // The loser saw the winner's stamp, so its check ran after the winner stored rather than on the
  // same loaded record.
  const FrameworkError conflict = error_of(first.result ? second : first);
  EXPECT_EQ(conflict.code, FrameworkErrorCode::SessionVersionConflict);
  EXPECT_EQ(conflict.details->at("actual_updated_at"), stamp_of(winner));
  // The lock table is empty again once both requests have finished, so locks taken per session are
  // released.
  EXPECT_EQ(runtime_.server().sessions().locks().size(), 0U);
}

// A branch that loaded the session is not overwritten by a save sent right after it: the save
// waits for the branch, and its session is what stays stored.
TEST_F(SessionLockTest, ABranchDoesNotOverwriteASaveMadeMeanwhile) {
  ASSERT_TRUE(runtime_.call("session.save", Json{{"session", chain("s1")}}).result);
  // A five-node chain with the same id, so the stored node count shows which write came last.
  Json longer = agent_sessions::model::session_to_json(agent_sessions::test_support::chain_session("s1", 5));
  delayed_->arm();
  // The branch's load waits. The save sent next must then wait for the branch before storing.
  const std::string branch = runtime_.client().request("session.branch", Json{{"id", "s1"}, {"from_node_id", "n0"}});
  ASSERT_TRUE(load_waits());
  const std::string save = runtime_.client().request("session.save", Json{{"session", longer}});
  const auto replies = runtime_.client().receive_replies({branch, save});
  ASSERT_TRUE(test_support::StandInExtension::response_of(replies.at(branch))->result);
  ASSERT_TRUE(test_support::StandInExtension::response_of(replies.at(save))->result);
  const ResponseMsg loaded = runtime_.call("session.load", Json{{"id", "s1"}});
  ASSERT_TRUE(loaded.result) << text_of(loaded);
  // Five nodes means the save's session was stored after the branch. The branch would have left
  // the three-node chain if it had stored last.
  EXPECT_EQ(loaded.result->at("nodes").size(), 5U);
  EXPECT_EQ(runtime_.server().sessions().locks().size(), 0U);
}

// In multi-tenant operation each caller reaches its own organisation's sessions only; a session
// id another organisation holds reads as unknown and cannot be taken over.
TEST(SessionTenantsTest, OrganisationsDoNotSeeEachOthersSessions) {
  // Multi-tenant mode makes the runtime resolve each caller's organisation from its API key.
  config::RuntimeConfig config = test_support::ServerBuilder::base_config();
  config.multi_tenant = true;
  // These low Argon2 settings make each hash of an issued key cheap.
  config.auth.argon2.memory_kib = 8;
  config.auth.argon2.iterations = 1;
  std::string key_a;
  std::string key_b;
  // The hook receives the built server and its storage. It creates a second organisation beside
  // the default one, issues a run-scoped key for each, and returns the server with a key store
  // backed by that storage. `key_a` and `key_b` are captured by reference and are filled before
  // the clients register with them.
  SessionRuntime runtime(
      SessionStoreKind::sqlite, config, {},
      [&](RuntimeServer server, const std::shared_ptr<agent_storage::Storage>& storage) {
        const std::string org_a = test_support::run_task(storage->default_org_id())->value();
        const auto org_b = test_support::run_task(storage->create_org("org-b"))->value();
        key_a = test_support::issue_key(*storage, agent_auth::scope::Scope::run, org_a).text;
        key_b = test_support::issue_key(*storage, agent_auth::scope::Scope::run, org_b.id).text;
        return std::move(server).with_api_key_store(std::make_shared<auth::DbBackedApiKeyStore>(storage));
      });
  // Each client registers with its own key, so its requests are scoped to that key's organisation.
  test_support::StandInExtension a(runtime.socket_path());
  ASSERT_TRUE(a.register_client("tenant-a", key_a));
  test_support::StandInExtension b(runtime.socket_path());
  ASSERT_TRUE(b.register_client("tenant-b", key_b));

  ASSERT_TRUE(a.call("session.save", Json{{"session", chain("s1")}})->result);
  const std::string a_before = text_of(*a.call("session.load", Json{{"id", "s1"}}));

  // Client b's list is empty although client a has stored "s1".
  EXPECT_EQ(text_of(*b.call("session.list", Json::object())), R"({"sessions":[]})");
  // Every request on "s1" from b answers SESSION_NOT_FOUND, delete included. Another
  // organisation's session looks exactly like an absent one.
  for (const auto& [method, params] :
       std::vector<std::pair<std::string, Json>>{{"session.load", Json{{"id", "s1"}}},
                                                 {"session.delete", Json{{"id", "s1"}}},
                                                 {"session.branch", Json{{"id", "s1"}, {"from_node_id", "n0"}}},
                                                 {"session.checkpoint_create", Json{{"id", "s1"}, {"name", "cp"}}}}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(error_of(*b.call(method, params)).code, FrameworkErrorCode::SessionNotFound);
  }
  // Saving under an id another organisation holds is refused as a storage error. It neither
  // creates a second "s1" nor overwrites a's.
  const FrameworkError taken = error_of(*b.call("session.save", Json{{"session", chain("s1")}}));
  EXPECT_EQ(taken.code, FrameworkErrorCode::SessionStorageError);
  EXPECT_EQ(taken.message, "session storage failed: session id belongs to another org");

  // Client b can still store sessions under ids no other organisation uses.
  ASSERT_TRUE(b.call("session.save", Json{{"session", chain("s2")}})->result);
  // Client a's session is unchanged by all of b's attempts, and a's list does not show b's "s2".
  EXPECT_EQ(text_of(*a.call("session.load", Json{{"id", "s1"}})), a_before);
  const ResponseMsg a_list = *a.call("session.list", Json::object());
  ASSERT_TRUE(a_list.result);
  ASSERT_EQ(a_list.result->at("sessions").size(), 1U);
  EXPECT_EQ(a_list.result->at("sessions")[0].at("id"), "s1");
}

}  // namespace
}  // namespace agent_runtime::server::session_requests_test
