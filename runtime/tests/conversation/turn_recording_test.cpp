// Recording turns through the conversation manager: refusals, the turn as recorded, replays of a
// key, meters and floor, concurrent turns, and the rows a room kept in the database writes.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/conversation/stored_config.hpp"
#include "conversation/room_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/test_databases.hpp"

namespace agent_runtime::conversation {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::TerminationReason;
using agent_proto::TurnRecord;
using agent_proto::TurnType;
using agent_runtime::test_support::ConversationStoreProbe;
using agent_runtime::test_support::run_task;
using agent_runtime::test_support::run_void_task;
using agent_runtime::test_support::room_config;
using agent_runtime::test_support::speech;

// Checks how the conversation manager records turns. It covers the order in which refusals are
// chosen and that a refused turn leaves the room untouched, how "__seq" is stamped into object
// payloads, and how an idempotency key replays its first turn. It also covers passes, the floor,
// the cost and token meters, the turn cap, and concurrent turns that must keep consecutive
// sequences and exact totals. Most tests hold a room through RoomFixture, change its Room state
// directly, and drive the manager through record or through coroutines run to completion by
// run_task. StoredTurnsTest repeats the database-backed checks on each DatabaseKind, reading rows
// back through the storage the probe wraps. json_value parses literal JSON; if the text does not
// parse, it records a test failure and returns an empty Json.
Json json_value(std::string_view text) {
  auto value = agent_proto::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : Json();
}

// Two absent values count as equal, and one absent with one present do not. Only when both are
// present does the comparison go to exact_equal, so a case expecting std::nullopt passes only if
// the error carries no details at all.
bool same_json(const std::optional<Json>& actual, const std::optional<Json>& expected) {
  if (!actual || !expected) return actual.has_value() == expected.has_value();
  return agent_proto::json::exact_equal(*actual, *expected);
}

// Adds nothing to RoomFixture, which supplies hold, record, metric, events, clock_ and manager_
// used throughout.
class TurnRecordingTest : public agent_runtime::test_support::RoomFixture {};

// Adjacent cases pair two faults that apply together to show which check wins. Termination is
// checked before membership, membership before the verb, and the verb before the missing
// idempotency key.
TEST_F(TurnRecordingTest, RefusesInOrderAndLeavesTheRoomUnchanged) {
  // prepare mutates the freshly held room before the turn is sent; details is the structured error
  // detail expected alongside the message.
  struct Case {
    std::string_view name;
    std::function<void(Room&)> prepare;
    std::string sender;
    TurnType type;
    FrameworkErrorCode code;
    std::string message;
    std::optional<Json> details;
  };
  // Sets the terminated state by hand, exactly as the manager would leave it after a turn cap,
  // without recording any turns.
  const auto terminated_by_cap = [](Room& room) {
    room.terminated = true;
    room.termination_reason = TerminationReason::turn_cap;
  };
  // Each case runs in a room named "r" plus its index, and the expected messages embed that name.
  // Inserting or reordering a case therefore shifts every later message.
  const std::vector<Case> cases = {
      {"TerminatedByItsTurnCap", terminated_by_cap, "a", TurnType::speak, FrameworkErrorCode::ConversationTerminated,
       "conversation 'r0' is terminated (reason Some(TurnCap))", std::nullopt},
      {"TerminatedWithoutReason", [](Room& room) { room.terminated = true; }, "a", TurnType::speak,
       FrameworkErrorCode::ConversationTerminated, "conversation 'r1' is terminated (reason None)", std::nullopt},
      {"TerminatedBeforeStranger", terminated_by_cap, "x", TurnType::speak, FrameworkErrorCode::ConversationTerminated,
       "conversation 'r2' is terminated (reason Some(TurnCap))", std::nullopt},
      {"ParticipantAndObserver", [](Room& room) { room.config.observers.push_back("a"); }, "a", TurnType::speak,
       FrameworkErrorCode::ConversationParticipantNotInRoom, "worker 'a' is an observer of 'r3' and cannot speak",
       std::nullopt},
      {"Departed", [](Room& room) { room.departed.insert("b"); }, "b", TurnType::speak,
       FrameworkErrorCode::ConversationParticipantNotInRoom, "worker 'b' has left 'r4'", std::nullopt},
      {"ObserverOnly", [](Room&) {}, "o", TurnType::speak, FrameworkErrorCode::ConversationParticipantNotInRoom,
       "worker 'o' is an observer of 'r5' and cannot speak", std::nullopt},
      {"Stranger", [](Room&) {}, "x", TurnType::speak, FrameworkErrorCode::ConversationParticipantNotInRoom,
       "worker 'x' is not a participant in 'r6'", std::nullopt},
      {"StrangerBeforeVerb", [](Room& room) { room.config.allowed_turn_types = {TurnType::speak}; }, "x",
       TurnType::agree, FrameworkErrorCode::ConversationParticipantNotInRoom, "worker 'x' is not a participant in 'r7'",
       std::nullopt},
      {"VerbOutsideTheShape", [](Room& room) { room.config.allowed_turn_types = {TurnType::speak}; }, "a",
       TurnType::agree, FrameworkErrorCode::ConversationShapeViolation,
       "verb Agree is not allowed in conversation 'r8' (shape Freeform)", json_value(R"({"name":"r8","verb":"Agree"})")},
      {"VerbBeforeMissingKey",
       [](Room& room) {
         // The key is required here and none is sent, but Pass is also outside the allowed verbs.
         // The verb refusal is the one expected, which shows it is checked before the key.
         room.config.allowed_turn_types = {TurnType::speak};
         room.config.shape = agent_proto::ConversationShape::status_sync;
         room.config.idempotency_required = true;
       },
       "a", TurnType::pass, FrameworkErrorCode::ConversationShapeViolation,
       "verb Pass is not allowed in conversation 'r9' (shape StatusSync)", json_value(R"({"name":"r9","verb":"Pass"})")},
      {"MissingRequiredKey", [](Room& room) { room.config.idempotency_required = true; }, "a", TurnType::speak,
       FrameworkErrorCode::ConversationConfigInvalid,
       "idempotency_required=true; every speech-act must carry an idempotency_key", std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A fresh room per case keeps one case's prepared state from leaking into the next.
    const std::string name = "r" + std::to_string(i);
    const RoomHandle handle = hold(room_config(name));
    c.prepare(handle->room);
    // Giving the sender the floor lets the later check show that a refused turn does not clear it,
    // whereas an accepted turn by the holder does.
    handle->room.floor_holder = c.sender;
    auto refused = record(speech(name, c.sender, "hello"), c.type);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_TRUE(same_json(refused.error().details, c.details))
        << (refused.error().details ? agent_proto::json::dump(*refused.error().details) : "no details");
    const Room& room = handle->room;
    // A refusal must leave the transcript, turn count, floor holder and last activity exactly as
    // they were; the clock is never advanced in this test.
    EXPECT_TRUE(room.transcript.empty());
    EXPECT_EQ(room.turns_recorded, 0u);
    EXPECT_EQ(room.floor_holder, c.sender);
    EXPECT_EQ(room.last_activity, clock_->monotonic_now());
  }
  // An unknown room name is refused with a not-found message that names the tenant as well as the
  // room.
  auto missing = record(speech("nowhere", "a"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "conversation 'nowhere' not found for tenant 'acme'");
  // The stranger refused in r6 produced no turn counter, so refused turns are never metered.
  EXPECT_EQ(metric("quelmo_conversation_turns_total{conversation=\"r6\",sender=\"x\",turn_type=\"speak\"}"),
            std::nullopt);
}

// Stamps a per-room sequence into each recorded payload and checks every field of a recorded
// reply.
TEST_F(TurnRecordingTest, RecordsTheTurnWithItsSequenceInThePayload) {
  const RoomHandle handle = hold(room_config("seq"));
  struct Case {
    std::string_view name;
    std::optional<Json> payload;
    std::optional<Json> recorded;
  };
  // Every accepted turn takes the next sequence, even one whose payload is not an object and so
  // cannot carry it. After the array, text and null turns (4 to 6) nothing shows a "__seq", yet
  // the next object gets 7. An existing "__seq" is overwritten with the real number.
  const std::vector<Case> cases = {
      {"NoPayload", std::nullopt, json_value(R"({"__seq":1})")},
      {"ObjectGetsSeq", json_value(R"({"k":"v"})"), json_value(R"({"k":"v","__seq":2})")},
      {"SeqOverwritten", json_value(R"({"__seq":"mine","n":1})"), json_value(R"({"__seq":3,"n":1})")},
      {"ArrayKept", json_value("[1,2]"), json_value("[1,2]")},
      {"TextKept", json_value(R"("just text")"), json_value(R"("just text")")},
      {"NullKept", Json(nullptr), Json(nullptr)},
      {"NoPayloadAgain", std::nullopt, json_value(R"({"__seq":7})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = speech("seq", "a", "t");
    request.payload = c.payload;
    auto turn = record(std::move(request));
    ASSERT_TRUE(turn.has_value()) << turn.error().text();
    EXPECT_TRUE(same_json(turn->payload, c.recorded)) << (turn->payload ? agent_proto::json::dump(*turn->payload) : "");
  }

  // Moving the clock lets emitted_at and last_activity show the time of this turn rather than the
  // room's creation time.
  clock_->advance(std::chrono::milliseconds(1500));
  auto request = speech("seq", "b", "see above");
  request.addressees = {"a"};
  request.in_reply_to = handle->room.transcript.front().turn_id;
  request.tokens_used = 12;
  request.cost_usd = 0.5;
  auto reply = record(std::move(request), TurnType::reply);
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ(reply->conversation_id, "acme:seq");
  EXPECT_EQ(reply->sender, "b");
  EXPECT_EQ(reply->addressees, std::vector<std::string>{"a"});
  EXPECT_EQ(reply->turn_type, TurnType::reply);
  EXPECT_EQ(reply->in_reply_to, handle->room.transcript.front().turn_id);
  EXPECT_EQ(reply->text, "see above");
  EXPECT_EQ(reply->tokens_used, 12u);
  EXPECT_EQ(reply->cost_usd, 0.5);
  // emitted_at is the wall clock rendered as text with millisecond precision and an explicit
  // offset.
  EXPECT_EQ(reply->emitted_at, "2026-03-01T00:00:01.750+00:00");
  // turn_id is a generated 32-character string.
  EXPECT_EQ(reply->turn_id.size(), 32u);
  EXPECT_FALSE(reply->final_pass);
  // Seven turns from the loop plus this reply; the reply is appended last and equals what record
  // returned.
  ASSERT_EQ(handle->room.transcript.size(), 8u);
  EXPECT_EQ(handle->room.transcript.back(), *reply);
  EXPECT_EQ(handle->room.last_activity, clock_->monotonic_now());
  // Turn counters are labelled by conversation, sender and turn type, so the seven speak turns
  // from "a" and the one reply from "b" count separately.
  EXPECT_EQ(metric("quelmo_conversation_turns_total{conversation=\"seq\",sender=\"a\",turn_type=\"speak\"}"), "7");
  EXPECT_EQ(metric("quelmo_conversation_turns_total{conversation=\"seq\",sender=\"b\",turn_type=\"reply\"}"), "1");
  EXPECT_EQ(metric("quelmo_conversation_tokens_total{conversation=\"seq\"}"), "12");
}

// A reused key returns the first turn's record unchanged, whatever the new request's sender, text,
// cost or verb.
TEST_F(TurnRecordingTest, AKeyReplaysItsFirstTurnWhateverTheRequestSays) {
  const RoomHandle handle = hold(room_config("keys"));
  auto first_request = speech("keys", "a", "first");
  first_request.idempotency_key = "k1";
  first_request.cost_usd = 1.0;
  auto first = record(std::move(first_request));
  ASSERT_TRUE(first.has_value()) << first.error().text();

  clock_->advance(std::chrono::seconds(3));
  auto again = speech("keys", "b", "second");
  again.idempotency_key = "k1";
  again.cost_usd = 5.0;
  // The replay appends nothing, adds no cost, leaves the turn count at 1 and does not touch
  // last_activity. That is why last_activity differs from the clock after the three-second
  // advance.
  auto replay = record(std::move(again), TurnType::agree);
  ASSERT_TRUE(replay.has_value()) << replay.error().text();
  EXPECT_EQ(*replay, *first);
  EXPECT_EQ(handle->room.transcript.size(), 1u);
  EXPECT_EQ(handle->room.cost_usd, 1.0);
  EXPECT_EQ(handle->room.turns_recorded, 1u);
  EXPECT_NE(handle->room.last_activity, clock_->monotonic_now());

  auto other = speech("keys", "b", "third");
  other.idempotency_key = "k2";
  auto third = record(std::move(other));
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(third->turn_id, first->turn_id);
  EXPECT_EQ(handle->room.transcript.size(), 2u);
  // The idempotency map ties a fresh key to the id of the turn it produced.
  EXPECT_EQ(handle->room.idempotency.get("k2"), third->turn_id);
  // The replayed agree never reached the turn counter, so no series exists for it.
  EXPECT_EQ(metric("quelmo_conversation_turns_total{conversation=\"keys\",sender=\"b\",turn_type=\"agree\"}"),
            std::nullopt);
}

// A speak request asking to be final is recorded with final_pass false; only pass_turn can set it.
TEST_F(TurnRecordingTest, OnlyAPassIsFinal) {
  hold(room_config("passes"));
  auto speak = speech("passes", "a");
  speak.final_pass = true;
  auto spoken = record(std::move(speak));
  ASSERT_TRUE(spoken.has_value());
  EXPECT_FALSE(spoken->final_pass);

  struct Case {
    std::string_view name;
    std::optional<std::string> reason;
    bool final;
    Json payload;
  };
  // pass_turn builds an object payload: "reason" only when one is given, "final":true only when
  // final is set, and "__seq" always. Sequences start at 2 because the speak turn above took 1.
  const std::vector<Case> cases = {
      {"FinalWithReason", "done", true, json_value(R"({"reason":"done","final":true,"__seq":2})")},
      {"ReasonOnly", "thinking", false, json_value(R"({"reason":"thinking","__seq":3})")},
      {"FinalOnly", std::nullopt, true, json_value(R"({"final":true,"__seq":4})")},
      {"Neither", std::nullopt, false, json_value(R"({"__seq":5})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // run_task's result wraps the manager's expected, so both layers must hold a value before the
    // turn is read.
    auto passed = run_task(manager_.pass_turn("acme", "passes", "b", c.reason, c.final));
    ASSERT_TRUE(passed.has_value() && passed->has_value());
    const TurnRecord& turn = **passed;
    EXPECT_EQ(turn.turn_type, TurnType::pass);
    EXPECT_EQ(turn.final_pass, c.final);
    EXPECT_TRUE(same_json(turn.payload, c.payload)) << agent_proto::json::dump(*turn.payload);
    EXPECT_TRUE(turn.text.empty());
    EXPECT_TRUE(turn.addressees.empty());
    EXPECT_TRUE(turn.idempotency_key.empty());
  }
}

// A pass carries no idempotency key, so a room that requires keys refuses it with the same code a
// keyless speech gets.
TEST_F(TurnRecordingTest, RequiredKeysRefuseKeylessPasses) {
  auto config = room_config("strict");
  config.idempotency_required = true;
  hold(std::move(config));
  auto passed = run_task(manager_.pass_turn("acme", "strict", "a", std::string("busy"), true));
  ASSERT_TRUE(passed.has_value());
  ASSERT_FALSE(passed->has_value());
  EXPECT_EQ(passed->error().code, FrameworkErrorCode::ConversationConfigInvalid);
}

// A turn by someone other than the floor holder leaves the floor in place. The holder's own turn,
// here a pass, clears it.
TEST_F(TurnRecordingTest, TheFloorHoldersTurnClearsTheFloor) {
  const RoomHandle handle = hold(room_config("floor"));
  handle->room.floor_holder = "b";
  ASSERT_TRUE(record(speech("floor", "a")).has_value());
  EXPECT_EQ(handle->room.floor_holder, "b");
  ASSERT_TRUE(run_task(manager_.pass_turn("acme", "floor", "b", std::nullopt, false)).value().has_value());
  EXPECT_EQ(handle->room.floor_holder, std::nullopt);
}

// Of these six costs only 0.25 is positive and finite. Negatives, zero, negative zero, NaN and
// infinity are still accepted as turns but add nothing to the cost meter or its metric.
TEST_F(TurnRecordingTest, MetersTakeOnlyPositiveFiniteCostsAndSaturateTokens) {
  const RoomHandle handle = hold(room_config("meters"));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  for (const double cost : {-1.0, 0.0, nan, infinity, 0.25, -0.0}) {
    auto request = speech("meters", "a");
    request.cost_usd = cost;
    ASSERT_TRUE(record(std::move(request)).has_value());
  }
  EXPECT_EQ(handle->room.cost_usd, 0.25);
  EXPECT_EQ(metric("quelmo_conversation_cost_usd_sum{conversation=\"meters\"}"), "0.25");

  // The token total saturates instead of wrapping: 5 plus the maximum would wrap to 4, and the
  // total stays at the maximum even after 7 more.
  for (const std::uint64_t tokens : {std::uint64_t{5}, std::numeric_limits<std::uint64_t>::max(), std::uint64_t{7}}) {
    auto request = speech("meters", "b");
    request.tokens_used = tokens;
    ASSERT_TRUE(record(std::move(request)).has_value());
  }
  EXPECT_EQ(handle->room.tokens_used, std::numeric_limits<std::uint64_t>::max());
  // Six cost turns plus three token turns make 9.
  EXPECT_EQ(handle->room.turns_recorded, 9u);

  // Forcing the turn count to its maximum shows that the counter saturates there instead of
  // wrapping to zero.
  handle->room.turns_recorded = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(record(speech("meters", "a")).has_value());
  EXPECT_EQ(handle->room.turns_recorded, std::numeric_limits<std::uint64_t>::max());

  // Costs each finite whose sum is not: the meter stays a number, pinned at the largest one.
  const RoomHandle huge = hold(room_config("huge"));
  // Two maximal doubles would sum to infinity. The meter stays pinned at the largest finite value,
  // so the described room still encodes cost_used_usd as a JSON number.
  for (int i = 0; i < 2; ++i) {
    auto request = speech("huge", "a");
    request.cost_usd = std::numeric_limits<double>::max();
    ASSERT_TRUE(record(std::move(request)).has_value());
  }
  EXPECT_EQ(huge->room.cost_usd, std::numeric_limits<double>::max());
  auto described = run_task(manager_.describe("acme", "huge"));
  ASSERT_TRUE(described && described->has_value());
  EXPECT_TRUE(agent_proto::encoding::to_json(**described).at("cost_used_usd").is_number());
}

// The turn that brings the room to its cap is accepted and answered, and only later turns are
// refused.
TEST_F(TurnRecordingTest, TheTurnThatReachesTheCapIsAnsweredAndClosesTheRoom) {
  auto config = room_config("capped");
  // The speak and the pass below leave the room open under a cap of 2, and the following speak
  // closes it, so the pass is not what reaches the cap.
  config.terminate_on.turn_cap = 2;
  const RoomHandle handle = hold(std::move(config));
  ASSERT_TRUE(record(speech("capped", "a")).has_value());
  ASSERT_TRUE(run_task(manager_.pass_turn("acme", "capped", "b", std::nullopt, false)).value().has_value());
  EXPECT_FALSE(handle->room.terminated);
  auto capping = record(speech("capped", "b"));
  ASSERT_TRUE(capping.has_value()) << capping.error().text();
  EXPECT_TRUE(handle->room.terminated);
  EXPECT_EQ(handle->room.termination_reason, TerminationReason::turn_cap);
  // terminated_at takes the wall clock at the closing turn.
  EXPECT_EQ(handle->room.terminated_at, clock_->wall_now());
  auto refused = record(speech("capped", "a"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "conversation 'capped' is terminated (reason Some(TurnCap))");
  // Exactly one terminated event is emitted, carrying the room name, tenant and reason.
  const auto closed = events("terminated");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_TRUE(agent_proto::json::exact_equal(closed.front(),
                                             json_value(R"({"name":"capped","tenant_id":"acme","reason":"turn_cap"})")));
  // Closing the room drops the active-room gauge and counts one termination under its reason.
  EXPECT_EQ(metric("quelmo_conversations_active"), "0");
  EXPECT_EQ(metric("quelmo_conversation_terminations_total{reason=\"turn_cap\"}"), "1");
}

// Thirty-two turns alternate between two senders, each adding 3 tokens and 0.125 in cost.
TEST_F(TurnRecordingTest, ConcurrentTurnsGetConsecutiveSequencesAndExactMeters) {
  constexpr int kTurns = 32;
  const RoomHandle handle = hold(room_config("busy"));
  std::vector<agent_async::Task<std::expected<TurnRecord, agent_proto::FrameworkError>>> tasks;
  for (int i = 0; i < kTurns; ++i) {
    auto request = speech("busy", i % 2 == 0 ? "a" : "b", std::to_string(i));
    request.tokens_used = 3;
    request.cost_usd = 0.125;
    tasks.push_back(manager_.record_turn(std::move(request), TurnType::speak));
  }
  const auto recorded = agent_runtime::test_support::run_concurrently(std::move(tasks), 8);
  std::set<std::uint64_t> sequences;
  for (const auto& turn : recorded) {
    ASSERT_TRUE(turn.has_value() && turn->has_value());
    sequences.insert((*turn)->payload->at("__seq").get<std::uint64_t>());
  }
  // 32 distinct sequences running from 1 to 32 means there are no gaps and no duplicates.
  EXPECT_EQ(sequences.size(), static_cast<std::size_t>(kTurns));
  EXPECT_EQ(*sequences.begin(), 1u);
  EXPECT_EQ(*sequences.rbegin(), static_cast<std::uint64_t>(kTurns));
  // Transcript order matches sequence order, so each sequence is assigned together with the
  // append.
  for (std::size_t i = 0; i < handle->room.transcript.size(); ++i) {
    EXPECT_EQ(handle->room.transcript[i].payload->at("__seq").get<std::uint64_t>(), i + 1);
  }
  // 32 × 0.125 = 4.0 and 32 × 3 = 96; 0.125 is exact in binary, so exact equality holds regardless
  // of completion order.
  EXPECT_EQ(handle->room.cost_usd, 4.0);
  EXPECT_EQ(handle->room.tokens_used, 96u);
  EXPECT_EQ(handle->room.turns_recorded, 32u);
}

// Thirty-two concurrent turns against a cap of 5: exactly five are accepted, and every other turn
// is refused as terminated by the cap.
TEST_F(TurnRecordingTest, ConcurrentTurnsNeverPassTheCap) {
  auto config = room_config("race");
  config.terminate_on.turn_cap = 5;
  const RoomHandle handle = hold(std::move(config));
  std::vector<agent_async::Task<std::expected<TurnRecord, agent_proto::FrameworkError>>> tasks;
  for (int i = 0; i < 32; ++i) tasks.push_back(manager_.record_turn(speech("race", "a"), TurnType::speak));
  const auto recorded = agent_runtime::test_support::run_concurrently(std::move(tasks), 8);
  int accepted = 0;
  for (const auto& turn : recorded) {
    ASSERT_TRUE(turn.has_value());
    if (turn->has_value()) {
      ++accepted;
      continue;
    }
    EXPECT_EQ(turn->error().code, FrameworkErrorCode::ConversationTerminated);
    EXPECT_EQ(turn->error().message, "conversation 'race' is terminated (reason Some(TurnCap))");
  }
  EXPECT_EQ(accepted, 5);
  EXPECT_EQ(handle->room.transcript.size(), 5u);
  // However many turns see the cap reached, the room closes once: one event and one counted
  // termination.
  EXPECT_EQ(events("terminated").size(), 1u);
  EXPECT_EQ(metric("quelmo_conversation_terminations_total{reason=\"turn_cap\"}"), "1");
}

// The "db" room is held and used before any store is attached, and its turn and lifecycle event
// still succeed. Once the probe is attached, a memory room's turns, lifecycle event and
// termination must write nothing through it.
TEST_F(TurnRecordingTest, AMemoryRoomNeverTouchesTheStoreAndADbRoomWithoutOneRecordsInMemory) {
  auto db_config = room_config("kept");
  db_config.transcript_persist = agent_proto::ConversationPersist::db;
  db_config.terminate_on.turn_cap = 1;
  hold(db_config);
  ASSERT_TRUE(record(speech("kept", "a")).has_value());
  EXPECT_TRUE(run_void_task(manager_.emit_lifecycle("acme", "kept", "participant_left", json_value(R"({"worker":"a"})"))));

  const auto probe = attach_store();
  auto memory_config = room_config("memory");
  memory_config.terminate_on.turn_cap = 2;
  hold(memory_config);
  ASSERT_TRUE(record(speech("memory", "a")).has_value());
  ASSERT_TRUE(run_void_task(manager_.emit_lifecycle("acme", "memory", "participant_joined", json_value(R"({"worker":"b"})"))));
  ASSERT_TRUE(record(speech("memory", "b")).has_value());
  EXPECT_TRUE(run_task(manager_.terminate("acme", "memory", TerminationReason::manual)).value().has_value());
  EXPECT_EQ(probe->conversation_writes.load(), 0);
}

// A room kept in the database, on each backend.
class StoredTurnsTest : public agent_runtime::test_support::RoomFixture,
                        public testing::WithParamInterface<agent_runtime::test_support::DatabaseKind> {
 protected:
  // Skips when the backend cannot be used. The probe wraps the real store and is installed as the
  // manager's storage so tests can inject failures and delays, while store_ is read directly to
  // check what was written.
  void SetUp() override {
    if (auto why = GetParam().unavailable()) GTEST_SKIP() << *why;
    database_ = GetParam().make(blocking_);
    store_ = database_->open_storage();
    ASSERT_NE(store_, nullptr);
    probe_ = std::make_shared<ConversationStoreProbe>(store_);
    ASSERT_TRUE(run_void_task(manager_.install_storage(probe_)));
  }
  // Draining the blocking pool ensures no storage work from this test is still running when the
  // fixture is destroyed.
  void TearDown() override { agent_runtime::test_support::drain(*blocking_); }

  // Holds a "db" room `name` and stores its conversation row.
  RoomHandle hold_stored(std::string name, std::function<void(agent_proto::ConversationConfig&)> adjust = {}) {
    auto config = room_config(name);
    config.transcript_persist = agent_proto::ConversationPersist::db;
    if (adjust) adjust(config);
    // The conversation row is created through store_ directly, not through the probe, before the
    // room is held by the manager.
    agent_storage::conversations::CreateConversationRequest row;
    row.name = config.name;
    row.tenant_id = config.tenant_id;
    row.data = serialise_data(config);
    auto created = run_task(store_->create_conversation(std::move(row)));
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a helper that returns
    // a value.
    EXPECT_TRUE(created.has_value() && created->has_value());
    return hold(std::move(config));
  }

  // Reads the room's turn rows from the store; on failure it records a test failure and returns an
  // empty list so callers fail on their own size checks.
  std::vector<agent_storage::conversations::ConversationTurnRecord> stored_rows(const std::string& name) {
    auto rows = run_task(store_->list_conversation_turns("acme", name, std::nullopt));
    if (!rows || !rows->has_value()) {
      ADD_FAILURE() << "list_conversation_turns failed";
      return {};
    }
    return std::move(**rows);
  }

  // Three layers must all hold a value: run_task's result, the store's expected, and the optional
  // record that is empty when the room has no row.
  agent_storage::conversations::ConversationRecord stored_room(const std::string& name) {
    auto room = run_task(store_->get_conversation("acme", name));
    if (!room || !room->has_value() || !**room) {
      ADD_FAILURE() << "get_conversation failed";
      return {};
    }
    return std::move(***room);
  }

  // Shared with the database the backend makes, and drained in TearDown.
  std::shared_ptr<agent_async::BlockingPool> blocking_ = std::make_shared<agent_async::BlockingPool>(4);
  std::unique_ptr<agent_runtime::test_support::TestDatabase> database_;
  std::shared_ptr<agent_storage::Storage> store_;
  std::shared_ptr<ConversationStoreProbe> probe_;
};

// Lifecycle rows and turn rows share one row sequence, while "__seq" in payloads counts turns
// only.
TEST_P(StoredTurnsTest, TurnMeterAndLifecycleRowsShareOneNumbering) {
  const RoomHandle handle = hold_stored("kept", [](auto& config) { config.terminate_on.turn_cap = 3; });
  const std::string joined = R"({"name":"kept","worker":"b"})";
  ASSERT_TRUE(run_void_task(manager_.emit_lifecycle("acme", "kept", "participant_joined", json_value(joined))));
  auto first = speech("kept", "a", "hello");
  first.addressees = {"b", "o"};
  // The maximal unsigned token count cannot fit the signed column and is stored as the largest
  // int64, both on the row and on the room.
  first.tokens_used = std::numeric_limits<std::uint64_t>::max();
  first.cost_usd = 0.5;
  first.idempotency_key = "k1";
  first.payload = json_value(R"({"topic":"x"})");
  // Seven milliseconds after the room clock's start, so emitted_at on the row can be checked
  // exactly.
  clock_->advance(std::chrono::milliseconds(7));
  auto spoken = record(std::move(first), TurnType::address);
  ASSERT_TRUE(spoken.has_value()) << spoken.error().text();
  auto passed = run_task(manager_.pass_turn("acme", "kept", "b", std::string("later"), true));
  ASSERT_TRUE(passed.has_value() && passed->has_value());
  ASSERT_TRUE(run_void_task(manager_.emit_lifecycle("acme", "kept", "participant_left", json_value(R"({"worker":"b"})"))));
  auto reply = speech("kept", "a");
  reply.in_reply_to = spoken->turn_id;
  ASSERT_TRUE(record(std::move(reply), TurnType::reply).has_value());
  ASSERT_TRUE(record(speech("kept", "a", "caps")).has_value());

  // Seven rows numbered 1 to 7 in the order they happened, with the cap's terminated event last
  // after the closing speak.
  const auto rows = stored_rows("kept");
  ASSERT_EQ(rows.size(), 7u);
  const std::vector<std::string> kinds = {"participant_joined", "address", "pass", "participant_left", "reply", "speak",
                                          "terminated"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].sequence, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(rows[i].turn_type, kinds[i]);
  }
  // A lifecycle row takes its sender from the payload's worker and has empty addressees, text and
  // key. Its payload is stored both as the lifecycle payload and as payload_json.
  const auto& joined_row = rows[0];
  EXPECT_EQ(joined_row.event_kind, "lifecycle");
  EXPECT_EQ(joined_row.sender, "b");
  EXPECT_EQ(joined_row.addressees_json, "[]");
  EXPECT_EQ(joined_row.lifecycle_kind, "participant_joined");
  EXPECT_EQ(joined_row.lifecycle_payload_json, joined);
  EXPECT_EQ(joined_row.payload_json, joined);
  EXPECT_EQ(joined_row.text, "");
  EXPECT_EQ(joined_row.idempotency_key, "");
  EXPECT_EQ(rows[3].sender, "b");

  const auto& spoken_row = rows[1];
  EXPECT_EQ(spoken_row.event_kind, "turn");
  EXPECT_EQ(spoken_row.turn_id, spoken->turn_id);
  EXPECT_EQ(spoken_row.sender, "a");
  EXPECT_EQ(spoken_row.addressees_json, R"(["b","o"])");
  EXPECT_EQ(spoken_row.text, "hello");
  // The address turn is row 2 but "__seq" 1, because the joined row before it is not a turn.
  // Stored JSON text lists keys in sorted order, so "__seq" precedes "topic" and "final" precedes
  // "reason".
  EXPECT_EQ(spoken_row.payload_json, R"({"__seq":1,"topic":"x"})");
  EXPECT_EQ(spoken_row.tokens_used, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(spoken_row.cost_usd, 0.5);
  EXPECT_EQ(spoken_row.idempotency_key, "k1");
  EXPECT_EQ(spoken_row.lifecycle_kind, std::nullopt);
  EXPECT_EQ(spoken_row.emitted_at, test_support::kRoomClockStart + std::chrono::milliseconds(7));
  EXPECT_EQ(rows[2].payload_json, R"({"__seq":2,"final":true,"reason":"later"})");
  EXPECT_EQ(rows[4].in_reply_to, spoken->turn_id);
  EXPECT_EQ(rows[6].event_kind, "lifecycle");
  EXPECT_EQ(rows[6].lifecycle_payload_json, R"({"name":"kept","reason":"turn_cap","tenant_id":"acme"})");
  // The terminated event has no worker, so its row's sender is empty.
  EXPECT_EQ(rows[6].sender, "");

  // The room's stored meters count four turns (address, pass, reply, speak), the one 0.5 cost, and
  // the clamped token total.
  const auto room = stored_room("kept");
  EXPECT_EQ(room.cost_used_usd, 0.5);
  EXPECT_EQ(room.tokens_used, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(room.turns_recorded, 4);
  EXPECT_TRUE(room.terminated);
  EXPECT_EQ(room.termination_reason, "turn_cap");
  EXPECT_EQ(room.terminated_at, handle->room.terminated_at);
}

// When the probe fails turn rows, the turn is still accepted, one warning names the conversation,
// turn id, sender and store error, no row exists, and the room's meters are written anyway.
TEST_P(StoredTurnsTest, AFailedTurnRowIsLoggedAndTheMetersAreStillWritten) {
  hold_stored("flaky");
  probe_->fail_turn_rows = true;
  agent_proto::test_support::LogCapture log;
  auto request = speech("flaky", "a");
  request.tokens_used = 9;
  auto turn = record(std::move(request));
  ASSERT_TRUE(turn.has_value()) << turn.error().text();
  EXPECT_EQ(turn->payload->at("__seq"), 1);
  std::vector<std::string> warnings;
  for (const auto& line : log.lines()) {
    if (line.level != agent_log::Level::warn) continue;
    EXPECT_EQ(line.target, "agent_runtime::conversation::lifecycle");
    warnings.push_back(line.text);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings.front(), "conversation_turn persist failed conversation=flaky turn_id=" + turn->turn_id +
                                  " sender=a error=QueryFailed: sqlite query failed details={table: "
                                  "conversation_turns} source=sqlite: disk I/O error");
  EXPECT_TRUE(stored_rows("flaky").empty());
  const auto room = stored_room("flaky");
  EXPECT_EQ(room.tokens_used, 9);
  EXPECT_EQ(room.turns_recorded, 1);
}

// Rows come back in sequence order matching the in-memory transcript. Cost is 32 × 0.25 = 8.0 and
// tokens are 0 + 1 + … + 31 = 496.
TEST_P(StoredTurnsTest, ConcurrentTurnsAreStoredInSequenceOrderWithTheRoomsMeters) {
  const RoomHandle handle = hold_stored("busy");
  std::vector<agent_async::Task<std::expected<TurnRecord, agent_proto::FrameworkError>>> tasks;
  for (int i = 0; i < 32; ++i) {
    auto request = speech("busy", i % 2 == 0 ? "a" : "b", std::to_string(i));
    request.tokens_used = static_cast<std::uint64_t>(i);
    request.cost_usd = 0.25;
    tasks.push_back(manager_.record_turn(std::move(request), TurnType::speak));
  }
  const auto recorded = agent_runtime::test_support::run_concurrently(std::move(tasks), 8);
  for (const auto& turn : recorded) ASSERT_TRUE(turn.has_value() && turn->has_value());
  const auto rows = stored_rows("busy");
  ASSERT_EQ(rows.size(), 32u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].sequence, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(rows[i].turn_id, handle->room.transcript[i].turn_id);
    EXPECT_EQ(rows[i].payload_json, R"({"__seq":)" + std::to_string(i + 1) + "}");
  }
  const auto room = stored_room("busy");
  EXPECT_EQ(room.cost_used_usd, handle->room.cost_usd);
  EXPECT_EQ(room.cost_used_usd, 8.0);
  EXPECT_EQ(room.tokens_used, 496);
  EXPECT_EQ(room.turns_recorded, 32);
}

// The probe advances the clock five seconds while writing the turn row, well past the 1000 ms
// silence limit. The room must not close, the row is still written, and no terminated event is
// emitted.
TEST_P(StoredTurnsTest, AStoreSlowerThanTheSilenceLimitDoesNotCloseTheRoom) {
  const RoomHandle handle = hold_stored("slow", [](auto& config) { config.terminate_on.silent_for_ms = 1000; });
  probe_->before_turn_row = [this]() -> agent_async::Task<void> {
    clock_->advance(std::chrono::seconds(5));
    co_return;
  };
  ASSERT_TRUE(record(speech("slow", "a")).has_value());
  EXPECT_FALSE(handle->room.terminated);
  EXPECT_EQ(stored_rows("slow").size(), 1u);
  EXPECT_TRUE(events("terminated").empty());
}

// Runs every StoredTurnsTest on the SQLite and PostgreSQL backends; a backend that reports itself
// unavailable is skipped in SetUp.
INSTANTIATE_TEST_SUITE_P(Databases, StoredTurnsTest,
                         testing::Values(agent_runtime::test_support::sqlite_database(),
                                         agent_runtime::test_support::postgres_database()),
                         [](const testing::TestParamInfo<agent_runtime::test_support::DatabaseKind>& info) {
                           // The backend's name becomes the suffix of each generated test name.
                           return info.param.name;
                         });

}  // namespace
}  // namespace agent_runtime::conversation
