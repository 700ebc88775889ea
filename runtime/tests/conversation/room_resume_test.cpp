// Bringing rooms back from the database: a room kept there by one manager is resumed by a new
// one over a fresh store on the same database, on each backend; and the pieces a resume is made
// of.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/conversation/stored_config.hpp"
#include "agent_runtime/conversation/stored_rooms.hpp"
#include "conversation/room_fixture.hpp"
#include "support/test_databases.hpp"

namespace agent_runtime::conversation {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::TerminationReason;
using agent_proto::TurnRecord;
using agent_proto::TurnType;
using agent_runtime::test_support::run_task;
using agent_runtime::test_support::run_void_task;
using agent_runtime::test_support::speech;

// A second manager, as a restarted runtime holds it, over its own store on the same database.
struct Restarted {
  // Each restart gets its own bus, so its events never reach the fixture's subscribers. The
  // install result is checked here because a constructor cannot return it.
  Restarted(std::shared_ptr<agent_storage::Storage> store, std::shared_ptr<const agent_async::Clock> clock)
      : manager(metrics, agent_runtime::test_support::RoomFixture::new_bus_for_tests(), std::move(clock)) {
    EXPECT_TRUE(run_void_task(manager.install_storage(std::move(store))));
  }

  // Declared before manager, so it is initialised first; the manager's constructor receives it
  // already built.
  observability::MetricsHandle metrics = observability::MetricsHandle::create();
  ConversationManager manager;

  // Reads the active-rooms gauge of this manager's own metrics, not the fixture's.
  std::int64_t active() const { return metrics.inner().conversations_active->series().value(); }
};

// Runs every resume test once per database backend given to INSTANTIATE_TEST_SUITE_P below.
class RoomResumeTest : public agent_runtime::test_support::RoomFixture,
                       public testing::WithParamInterface<agent_runtime::test_support::DatabaseKind> {
 protected:
  void SetUp() override {
    // A backend that cannot be reached in this environment skips the test instead of failing it.
    if (auto why = GetParam().unavailable()) GTEST_SKIP() << *why;
    database_ = GetParam().make(blocking_);
    store_ = database_->open_storage();
    ASSERT_NE(store_, nullptr);
    // The fixture's manager writes through store_, and later restarts open fresh stores on the
    // same database.
    ASSERT_TRUE(run_void_task(manager_.install_storage(store_)));
  }
  // Lets the blocking pool finish its queued work before the database and stores are destroyed.
  void TearDown() override { agent_runtime::test_support::drain(*blocking_); }

  // Flattens the task result. If the task itself fails, a default FrameworkError is returned;
  // otherwise the manager's own expected is passed through.
  std::expected<ResumeOutcome, agent_proto::FrameworkError> resume(ConversationManager& manager, std::string name,
                                                                   std::uint64_t since = 0) {
    auto resumed = run_task(manager.resume("acme", std::move(name), since));
    if (!resumed) return std::unexpected(agent_proto::FrameworkError());
    return std::move(*resumed);
  }

  // Four threads run the database's blocking calls.
  std::shared_ptr<agent_async::BlockingPool> blocking_ = std::make_shared<agent_async::BlockingPool>(4);
  std::unique_ptr<agent_runtime::test_support::TestDatabase> database_;
  std::shared_ptr<agent_storage::Storage> store_;
};

// Configs are compared as dumped JSON text, so the comparison covers every encoded field.
std::string text_of(const Json& value) { return agent_proto::json::dump(value); }

TEST_P(RoomResumeTest, ARestartedRuntimeGoesOnWhereTheRoomStood) {
  auto config = agent_runtime::test_support::room_config("kept");
  config.transcript_persist = agent_proto::ConversationPersist::db;
  config.participants = {"a", "b", "c"};
  config.allow_late_join = true;
  ASSERT_TRUE(run_task(manager_.create(config)).value().has_value());
  auto keyed = speech("kept", "a", "first");
  keyed.idempotency_key = "k1";
  keyed.tokens_used = 5;
  // These totals, 5 tokens and 0.25 USD, must come back as the room's running totals after the
  // resume.
  keyed.cost_usd = 0.25;
  // A speech act is never final, whatever its payload says.
  keyed.payload = *agent_proto::json::parse(R"({"final":true})");
  ASSERT_TRUE(record(std::move(keyed)).has_value());
  auto address = speech("kept", "b", "to a and c");
  address.addressees = {"a", "c"};
  ASSERT_TRUE(record(std::move(address), TurnType::address).has_value());
  ASSERT_TRUE(run_task(manager_.join("acme", "kept", "late")).value().has_value());
  // The late joiner's final pass becomes transcript[2], after the two speeches.
  ASSERT_TRUE(run_task(manager_.pass_turn("acme", "kept", "late", std::string("done"), true)).value().has_value());
  ASSERT_TRUE(run_task(manager_.leave("acme", "kept", "c")).value().has_value());
  auto second_key = speech("kept", "a", "second");
  second_key.idempotency_key = "k2";
  ASSERT_TRUE(record(std::move(second_key)).has_value());
  // A reference into the room the first manager still holds; it serves as the expected state for
  // the resumed room.
  const Room& old_room = manager_.expect_room("acme", "kept").value()->room;
  // Stored rows: created, a, b, joined, pass, left, a.
  // The store stamps the creation time itself; everything else comes back as it was.
  agent_proto::ConversationConfig expected_config = old_room.config;
  // Only created_at is cleared; every other config field must survive the round trip.
  expected_config.created_at.clear();

  // A new store is opened on the same database, so nothing is shared with the first manager except
  // the stored rows and the clock.
  Restarted restarted(database_->open_storage(), clock_);
  auto resumed = resume(restarted.manager, "kept");
  ASSERT_TRUE(resumed.has_value()) << resumed.error().text();
  agent_proto::ConversationConfig resumed_config = resumed->config;
  EXPECT_FALSE(resumed_config.created_at.empty());
  resumed_config.created_at.clear();
  EXPECT_EQ(text_of(agent_proto::encoding::to_json(resumed_config)),
            text_of(agent_proto::encoding::to_json(expected_config)));
  // The late joiner is appended to the configured participants, and the appended list is what gets
  // stored.
  EXPECT_EQ(resumed_config.participants, (std::vector<std::string>{"a", "b", "c", "late"}));
  EXPECT_EQ(resumed->transcript, old_room.transcript);
  EXPECT_EQ(restarted.active(), 1);
  const Room& room = restarted.manager.expect_room("acme", "kept").value()->room;
  EXPECT_EQ(room.transcript, old_room.transcript);
  // The departure of c is rebuilt from the stored rows.
  EXPECT_EQ(room.departed, old_room.departed);
  EXPECT_EQ(room.cost_usd, 0.25);
  EXPECT_EQ(room.tokens_used, 5u);
  // Four turns: a, b, the pass, a. The joined and left rows are lifecycle rows and are not
  // counted.
  EXPECT_EQ(room.turns_recorded, 4u);
  EXPECT_TRUE(room.transcript[2].final_pass);

  // Because the departure was restored, c is refused as it would have been before the restart.
  auto left = run_task(restarted.manager.record_turn(speech("kept", "c"), TurnType::speak));
  ASSERT_TRUE(left && !left->has_value());
  EXPECT_EQ(left->error().message, "worker 'c' has left 'kept'");
  auto replayed_request = speech("kept", "b", "other text");
  replayed_request.idempotency_key = "k1";
  // Key k1 returns the stored first turn, even though the sender and text now differ. The
  // idempotency index was rebuilt from the stored rows.
  auto replayed = run_task(restarted.manager.record_turn(std::move(replayed_request), TurnType::speak));
  ASSERT_TRUE(replayed && replayed->has_value());
  EXPECT_EQ(**replayed, old_room.transcript[0]);
  auto next = run_task(restarted.manager.record_turn(speech("kept", "late"), TurnType::speak));
  ASSERT_TRUE(next && next->has_value());
  // The sequence continues after the four restored turns instead of starting over.
  EXPECT_EQ((*next)->payload->at("__seq"), 5);

  // "since" limits the answer, never the room; a held room stays as it is.
  auto later = resume(restarted.manager, "kept", 5);
  ASSERT_TRUE(later.has_value());
  std::vector<std::string> senders;
  for (const auto& turn : later->transcript) senders.push_back(turn.sender);
  EXPECT_EQ(senders, (std::vector<std::string>{"a", "late"}));
  // The held room still has all five turns; since only narrowed the answer.
  EXPECT_EQ(restarted.manager.expect_room("acme", "kept").value()->room.transcript.size(), 5u);
  EXPECT_EQ(restarted.active(), 1);
  // A second restart loads the whole room even though it asks from 5; only the returned transcript
  // is cut down to two turns.
  auto fresh = Restarted(database_->open_storage(), clock_);
  auto partial = resume(fresh.manager, "kept", 5);
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->transcript.size(), 2u);
  EXPECT_EQ(fresh.manager.expect_room("acme", "kept").value()->room.transcript.size(), 5u);
}

// A room closed before the restart comes back closed with its reason, and the active gauge is not
// raised for it.
TEST_P(RoomResumeTest, AClosedRoomResumesClosedAndUncounted) {
  auto config = agent_runtime::test_support::room_config("closed");
  config.transcript_persist = agent_proto::ConversationPersist::db;
  ASSERT_TRUE(run_task(manager_.create(config)).value().has_value());
  ASSERT_TRUE(run_task(manager_.terminate("acme", "closed", TerminationReason::quorum_terminate)).value().has_value());
  Restarted restarted(database_->open_storage(), clock_);
  ASSERT_TRUE(resume(restarted.manager, "closed").has_value());
  const Room& room = restarted.manager.expect_room("acme", "closed").value()->room;
  EXPECT_TRUE(room.terminated);
  EXPECT_EQ(room.termination_reason, TerminationReason::quorum_terminate);
  EXPECT_EQ(restarted.active(), 0);
}

TEST_P(RoomResumeTest, RefusalsLeaveTheRoomsAsTheyWere) {
  // A name that was never stored is reported as not found, not as a storage failure.
  auto never = resume(manager_, "never");
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().code, FrameworkErrorCode::ConversationNotFound);
  EXPECT_EQ(never.error().message, "no persisted conversation 'never' for tenant 'acme'");
  // This manager never had storage installed, so resume is refused before any read.
  ConversationManager without_store(metrics_, bus_, clock_);
  auto no_store = run_task(without_store.resume("acme", "never", 0));
  ASSERT_TRUE(no_store && !no_store->has_value());
  EXPECT_EQ(no_store->error().code, FrameworkErrorCode::ConversationNotFound);
  EXPECT_EQ(no_store->error().message, "conversation_resume requires DB-backed storage");
  // The failed resumes installed nothing.
  EXPECT_TRUE(manager_.snapshot().empty());

  auto config = agent_runtime::test_support::room_config("stored");
  config.transcript_persist = agent_proto::ConversationPersist::db;
  ASSERT_TRUE(run_task(manager_.create(config)).value().has_value());
  // The probe wraps a fresh store; its failure flags are switched on one case at a time.
  auto probe = std::make_shared<agent_runtime::test_support::ConversationStoreProbe>(database_->open_storage());
  Restarted restarted(probe, clock_);
  struct Case {
    std::atomic<bool>* failing;
    std::string message;
  };
  // Each case breaks one read: the row read or the turn listing. The storage error reaches the
  // caller as ConversationDispatchFailed, and no room is installed.
  for (const auto& c : std::vector<Case>{
           {&probe->fail_conversation_reads, "storage get_conversation: QueryFailed: sqlite query failed"},
           {&probe->fail_turn_reads, "storage list_conversation_turns: QueryFailed: sqlite query failed"}}) {
    SCOPED_TRACE(c.message);
    *c.failing = true;
    // The flag is reset straight after the call, so the next case sees only its own failure.
    auto failed = resume(restarted.manager, "stored");
    *c.failing = false;
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, FrameworkErrorCode::ConversationDispatchFailed);
    EXPECT_EQ(failed.error().message, c.message);
    EXPECT_TRUE(restarted.manager.snapshot().empty());
  }
  // Once both reads work again, the same manager resumes the room, which shows the failed attempts
  // left nothing behind that blocks it.
  EXPECT_TRUE(resume(restarted.manager, "stored").has_value());
  EXPECT_EQ(restarted.manager.snapshot().size(), 1u);
}

// Polls `done` every millisecond until it holds (at most about ten seconds).
agent_async::Task<void> wait_until(std::function<bool()> done) {
  // The condition is checked before each 1 ms wait. After 10000 waits the loop simply returns, so
  // callers must check the outcome themselves.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (int i = 0; i < 10000 && !done(); ++i) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// A resume that finds the room of a creation still being stored waits for that creation; when the
// store refuses the new room (the name is stored already), the resume installs the stored one.
TEST_P(RoomResumeTest, AResumeWaitsOutACreationTheStoreRefuses) {
  auto config = agent_runtime::test_support::room_config("stored");
  config.transcript_persist = agent_proto::ConversationPersist::db;
  // The first manager stores the row and one turn. The restarted manager's create of the same name
  // is then refused with a conflict.
  ASSERT_TRUE(run_task(manager_.create(config)).value().has_value());
  ASSERT_TRUE(record(speech("stored", "a", "kept")).has_value());

  auto probe = std::make_shared<agent_runtime::test_support::ConversationStoreProbe>(database_->open_storage());
  Restarted restarted(probe, clock_);
  std::optional<std::expected<ResumeOutcome, agent_proto::FrameworkError>> resumed;
  // Runs inside the restarted manager's create, just before its row is written. It starts a resume
  // and holds the create until that resume has finished or has at least listed turns.
  probe->before_conversation_row = [&]() -> agent_async::Task<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        executor, [&]() -> agent_async::Task<void> { resumed = co_await restarted.manager.resume("acme", "stored", 0); },
        agent_async::LogCompletion{"resume"});
    // The resume reads the store, then finds the room being created.
    co_await wait_until([&] { return resumed.has_value() || probe->turn_lists.load() > 0; });
  };
  std::optional<std::expected<agent_proto::ConversationConfig, agent_proto::FrameworkError>> created;
  // After the refused create returns, the scenario waits until the resume, which was waiting on
  // that creation, has completed.
  auto scenario = [&]() -> agent_async::Task<void> {
    created = co_await restarted.manager.create(config);
    co_await wait_until([&] { return resumed.has_value(); });
  };
  ASSERT_TRUE(run_void_task(scenario()));

  ASSERT_TRUE(created.has_value());
  // The creation itself fails with ConversationDispatchFailed.
  ASSERT_FALSE(created->has_value());
  EXPECT_EQ(created->error().code, FrameworkErrorCode::ConversationDispatchFailed);
  ASSERT_TRUE(resumed.has_value());
  ASSERT_TRUE(resumed->has_value()) << resumed->error().text();
  EXPECT_EQ((*resumed)->transcript.size(), 1u);
  auto held = restarted.manager.expect_room("acme", "stored");
  ASSERT_TRUE(held.has_value());
  // The room now held is the resumed one, not the withdrawn creation; it carries the one stored
  // turn.
  EXPECT_FALSE((*held)->room.withdrawn);
  EXPECT_EQ((*held)->room.transcript, (*resumed)->transcript);
  EXPECT_EQ(restarted.active(), 1);
  // The resumed room accepts new turns, so nothing of the refused creation is left in the way.
  auto spoken = run_task(restarted.manager.record_turn(speech("stored", "b"), TurnType::speak));
  ASSERT_TRUE(spoken && spoken->has_value());
}

INSTANTIATE_TEST_SUITE_P(Databases, RoomResumeTest,
                         testing::Values(agent_runtime::test_support::sqlite_database(),
                                         agent_runtime::test_support::postgres_database()),
                         [](const testing::TestParamInfo<agent_runtime::test_support::DatabaseKind>& info) {
                           // The test name suffix comes from each backend's name.
                           return info.param.name;
                         });

// row_to_turn does not reject a bad row; each unreadable field falls back to a default instead.
TEST(StoredRoomsTest, RowsReadBackWithTheirFallbacks) {
  agent_storage::conversations::ConversationTurnRecord row;
  row.turn_id = "t1";
  row.tenant_id = "";
  row.conversation_name = "r";
  row.event_kind = "turn";
  row.sender = "a";
  row.addressees_json = "not json";
  row.turn_type = "shout";
  row.payload_json = "{broken";
  row.tokens_used = -4;
  row.emitted_at = agent_runtime::test_support::kRoomClockStart;
  TurnRecord turn = row_to_turn(row);
  // With an empty tenant, the conversation id is the bare name; with a tenant it becomes
  // "tenant:name", as shown below.
  EXPECT_EQ(turn.conversation_id, "r");
  EXPECT_TRUE(turn.addressees.empty());
  // An unknown turn type reads as speak, broken JSON gives empty addressees or no payload, and a
  // negative token count gives none.
  EXPECT_EQ(turn.turn_type, TurnType::speak);
  EXPECT_FALSE(turn.payload.has_value());
  EXPECT_FALSE(turn.tokens_used.has_value());
  EXPECT_EQ(turn.emitted_at, "2026-03-01T00:00:00.250+00:00");

  row.tenant_id = "acme";
  row.addressees_json = R"(["b","c"])";
  row.turn_type = "pass";
  row.payload_json = R"({"final":true,"__seq":2})";
  turn = row_to_turn(row);
  EXPECT_EQ(turn.conversation_id, "acme:r");
  EXPECT_EQ(turn.addressees, (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(turn.final_pass);
  // Only a boolean true in "final" marks a pass as final; the string "true" does not.
  row.payload_json = R"({"final":"true"})";
  EXPECT_FALSE(row_to_turn(row).final_pass);
  // Only a pass is final: a speech act whose payload says "final" is not.
  row.payload_json = R"({"final":true,"__seq":3})";
  // shout is included too: it falls back to speak, which is still not final.
  for (const std::string_view type : {"speak", "address", "reply", "pushback", "agree", "shout"}) {
    SCOPED_TRACE(type);
    row.turn_type = std::string(type);
    EXPECT_FALSE(row_to_turn(row).final_pass);
  }

  EXPECT_EQ(parse_reason("quorum_terminate"), TerminationReason::quorum_terminate);
  // Reasons are matched exactly and are case-sensitive; an empty or unknown name gives nullopt.
  EXPECT_EQ(parse_reason("Manual"), std::nullopt);
  EXPECT_EQ(parse_reason(""), std::nullopt);
}

TEST(StoredRoomsTest, TheIndexKeepsEachKeysLatestTurn) {
  std::vector<TurnRecord> transcript(4);
  transcript[0].turn_id = "t0";
  transcript[0].idempotency_key = "k";
  transcript[1].turn_id = "t1";
  transcript[2].turn_id = "t2";
  transcript[2].idempotency_key = "k";
  transcript[3].turn_id = "t3";
  transcript[3].idempotency_key = "other";
  // Turns are indexed in transcript order, so the later t2 replaces t0 under "k". t1 has no key
  // and adds no entry, which leaves size 2.
  const IdempotencyIndex index = replay_idempotency_index(transcript);
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.get("k"), "t2");
  EXPECT_EQ(index.get("other"), "t3");
  EXPECT_EQ(index.get(""), std::nullopt);
}

}  // namespace
}  // namespace agent_runtime::conversation
