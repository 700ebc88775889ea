// The rooms' background work through the manager on a manual clock: sweeps that close silent
// rooms and pass over timed-out speakers, the ticker's loop, and the reaction to a crash.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_runtime/conversation/crash_reaction.hpp"
#include "conversation/room_fixture.hpp"
#include "support/test_databases.hpp"

namespace agent_runtime::conversation {
namespace {

using agent_proto::ConversationPolicy;
using agent_proto::ParticipantCrashPolicy;
using agent_proto::TerminationReason;
using agent_proto::TurnType;
using agent_runtime::test_support::room_config;
using agent_runtime::test_support::run_task;
using agent_runtime::test_support::run_void_task;
using agent_runtime::test_support::speech;
using std::chrono::milliseconds;

// Adds one helper for reading the passes that sweeps and crash reactions leave in a transcript.
class SilenceSweepTest : public agent_runtime::test_support::RoomFixture {
 protected:
  // The senders of the room's passes with the reason `reason`, in order.
  std::vector<std::string> passes(const RoomHandle& room, std::string_view reason) const {
    std::vector<std::string> senders;
    for (const auto& turn : room->room.transcript) {
      // Turns without a payload, or without a reason, are skipped; value falls back to "", which
      // never equals a real reason.
      if (turn.turn_type == TurnType::pass && turn.payload && turn.payload->value("reason", "") == reason) {
        senders.push_back(turn.sender);
      }
    }
    return senders;
  }
};

// The limit is inclusive: at 4999 ms of 5000 the room stays open, and one more millisecond closes
// it.
TEST_F(SilenceSweepTest, ClosesARoomOnceItsSilenceLimitHasPassed) {
  auto config = room_config("quiet");
  config.terminate_on.silent_for_ms = 5000;
  const RoomHandle room = hold(config);
  clock_->advance(milliseconds(4999));
  ASSERT_TRUE(run_void_task(manager_.sweep_silent_rooms()));
  EXPECT_FALSE(room->room.terminated);
  clock_->advance(milliseconds(1));
  ASSERT_TRUE(run_void_task(manager_.sweep_silent_rooms()));
  EXPECT_TRUE(room->room.terminated);
  EXPECT_EQ(room->room.termination_reason, TerminationReason::silent_for);

  // A manual_only room is never swept, even after a day, and it gets no timeout passes either.
  auto manual = room_config("manual");
  manual.terminate_on.manual_only = true;
  const RoomHandle untouched = hold(manual);
  clock_->advance(std::chrono::hours(24));
  ASSERT_TRUE(run_void_task(manager_.sweep_silent_rooms()));
  EXPECT_FALSE(untouched->room.terminated);
  EXPECT_TRUE(untouched->room.transcript.empty());
}

TEST_F(SilenceSweepTest, PassesOverTimedOutSpeakersInOrder) {
  struct Case {
    std::string_view name;
    std::function<void(agent_proto::ConversationConfig&)> configure;
    // Each case gives a config tweak and a setup step, then the senders expected to be passed over
    // and the expected closing reason, if any.
    std::function<void(ConversationManager&, Room&)> prepare;  // turns and floor before the silence
    std::vector<std::string> passed;
    std::optional<TerminationReason> closed;
  };
  const auto round_robin = [](agent_proto::ConversationConfig& config) {
    config.participants = {"a", "b", "c"};
    config.policy = ConversationPolicy::RoundRobin{};
  };
  // Records through the manager, so the floor and the addressees update as they would for a real
  // turn.
  const auto say = [](ConversationManager& manager, std::string sender, TurnType type, std::vector<std::string> to) {
    auto request = speech("room", std::move(sender));
    request.addressees = std::move(to);
    ASSERT_TRUE(run_task(manager.record_turn(std::move(request), type)).value().has_value());
  };
  const std::vector<Case> cases = {
      {"PolicyChoice", round_robin, [](ConversationManager&, Room&) {}, {"a"}, std::nullopt},
      {"FloorHolderFirst", round_robin, [](ConversationManager&, Room& room) { room.floor_holder = "c"; }, {"c", "a"},
       std::nullopt},
      {"AddresseesAfterThePolicy", round_robin,
       [&](ConversationManager& m, Room&) {
         say(m, "b", TurnType::speak, {});
         say(m, "c", TurnType::speak, {});
         say(m, "a", TurnType::address, {"b", "c"});
       },
       {"a", "b", "c"}, std::nullopt},
      {"AddresseeWhoSpokeSinceIsLeftOut", round_robin,
       [&](ConversationManager& m, Room&) {
         say(m, "b", TurnType::speak, {});
         say(m, "c", TurnType::speak, {});
         say(m, "a", TurnType::address, {"b", "c"});
         say(m, "b", TurnType::speak, {});
       },
       {"a", "c"}, std::nullopt},
      {"TerminatePolicyCloses",
       [&](agent_proto::ConversationConfig& config) {
         round_robin(config);
         config.participant_crash_policy = ParticipantCrashPolicy::terminate;
       },
       [](ConversationManager&, Room&) {}, {}, TerminationReason::participant_crash},
      {"FreeForAllWithoutCandidatesIsOnlyEvaluated",
       [](agent_proto::ConversationConfig& config) { config.terminate_on.silent_for_ms = 1000; },
       [](ConversationManager&, Room&) {}, {}, TerminationReason::silent_for},
      {"RefusedPassesLeaveTheCriteriaToDecide",
       [&](agent_proto::ConversationConfig& config) {
         round_robin(config);
         config.idempotency_required = true;
         config.terminate_on.silent_for_ms = 1000;
       },
       [](ConversationManager&, Room&) {}, {}, TerminationReason::silent_for},
  };
  // Each case gets its own manager, so rooms from earlier cases are not swept. The metrics, bus
  // and clock are shared, and the clock keeps its earlier advances.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConversationManager manager(metrics_, bus_, clock_);
    auto config = room_config("room");
    config.turn_timeout_ms = 1000;
    c.configure(config);
    Room initial;
    initial.config = config;
    // Activity is stamped at the current time, so the 1000 ms turn timeout counts from here
    // despite the clock's earlier advances.
    initial.last_activity = clock_->monotonic_now();
    const auto room = std::make_shared<GuardedRoom>(std::move(initial));
    ASSERT_TRUE(manager.insert_if_absent(ConversationManager::key("acme", "room"), room));
    // Setup runs after insertion, so record_turn can find the room.
    c.prepare(manager, room->room);
    const std::size_t before = room->room.transcript.size();
    // At 999 ms of the 1000 ms timeout, a sweep adds nothing.
    clock_->advance(milliseconds(999));
    ASSERT_TRUE(run_void_task(manager.sweep_silent_rooms()));
    EXPECT_EQ(room->room.transcript.size(), before);
    clock_->advance(milliseconds(1));
    // At exactly 1000 ms, one sweep produces the case's passes, or closes the room, in the
    // expected order.
    ASSERT_TRUE(run_void_task(manager.sweep_silent_rooms()));
    EXPECT_EQ(passes(room, "turn_timeout"), c.passed);
    EXPECT_EQ(room->room.termination_reason, c.closed);
  }
}

// A store slower than the ticker's period: the ticker at 1 ms still runs one sweep at a time.
// Each turn row takes 5 ms and moves the manual clock on, so every sweep finds the room timed out
// again and passes one speaker.
TEST_F(SilenceSweepTest, TheTickerNeverOverlapsSweeps) {
  // running counts row writes in progress, and most keeps its peak; a value of 1 means sweeps
  // never overlapped.
  auto probe = attach_store();
  boost::asio::io_context io;
  boost::asio::cancellation_signal stop;
  int running = 0;
  int most = 0;
  int rows = 0;
  probe->before_turn_row = [&]() -> agent_async::Task<void> {
    most = std::max(most, ++running);
    boost::asio::steady_timer slow(co_await boost::asio::this_coro::executor, milliseconds(5));
    co_await slow.async_wait(boost::asio::use_awaitable);
    clock_->advance(milliseconds(2));
    --running;
    // After the tenth row, the stop signal is posted onto io rather than emitted from inside the
    // store's coroutine.
    if (++rows == 10) boost::asio::post(io, [&stop] { stop.emit(boost::asio::cancellation_type::all); });
  };
  auto config = room_config("slow");
  config.transcript_persist = agent_proto::ConversationPersist::db;
  config.turn_timeout_ms = 1;
  config.policy = ConversationPolicy::RoundRobin{};
  const RoomHandle room = hold(config);
  // With a 1 ms turn timeout, moving 2 ms means the first sweep already finds the speaker timed
  // out.
  clock_->advance(milliseconds(2));
  // The manager is the fixture's; the ticker's handle does not own it.
  auto manager = std::shared_ptr<ConversationManager>(&manager_, [](ConversationManager*) {});

  bool ended = false;
  // The stop signal's slot is bound to the ticker, and ended is set when the ticker's coroutine
  // finishes for any reason.
  boost::asio::co_spawn(io, ConversationManager::run_silent_for_ticker(manager, 0),
                        boost::asio::bind_cancellation_slot(stop.slot(), [&ended](std::exception_ptr) { ended = true; }));
  // The 30 s bound only keeps a ticker that never stops from hanging the test.
  io.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(ended);
  EXPECT_GE(rows, 10);
  EXPECT_EQ(most, 1);
  // Every stored row matches exactly one pass in the transcript.
  EXPECT_EQ(room->room.transcript.size(), static_cast<std::size_t>(rows));
  // The store's threads hand their completions to `io`, which must still be there.
  agent_runtime::test_support::drain(*sqlite_blocking_);
}

TEST_F(SilenceSweepTest, ACrashReachesTheRoomsThatListTheWorkerByTheirPolicy) {
  struct RoomSpec {
    std::string name;
    std::string tenant;
    std::vector<std::string> participants;
    ParticipantCrashPolicy policy;
    bool closed_before;
  };
  // Each room checks one case: a policy, a room already closed, a room that does not list the
  // worker, or another tenant.
  const std::vector<RoomSpec> specs = {
      {"passing", "acme", {"w", "x"}, ParticipantCrashPolicy::auto_pass, false},
      {"waiting", "acme", {"w"}, ParticipantCrashPolicy::wait, false},
      {"closing", "acme", {"w"}, ParticipantCrashPolicy::terminate, false},
      {"closed", "acme", {"w"}, ParticipantCrashPolicy::auto_pass, true},
      {"unrelated", "acme", {"x"}, ParticipantCrashPolicy::auto_pass, false},
      {"elsewhere", "globex", {"w"}, ParticipantCrashPolicy::auto_pass, false},
  };
  std::map<std::string, RoomHandle> rooms;
  for (const auto& spec : specs) {
    auto config = room_config(spec.name);
    config.tenant_id = spec.tenant;
    config.participants = spec.participants;
    config.participant_crash_policy = spec.policy;
    rooms[spec.name] = hold(config);
    // Set directly, so the room counts as closed before any crash is reported.
    rooms[spec.name]->room.terminated = spec.closed_before;
  }
  // Only rooms of this tenant that list w and are still open react, each by its own policy.
  ASSERT_TRUE(run_void_task(manager_.notify_worker_crashed("w", std::string("acme"))));
  EXPECT_EQ(passes(rooms["passing"], "crashed"), std::vector<std::string>{"w"});
  EXPECT_TRUE(rooms["waiting"]->room.transcript.empty());
  EXPECT_FALSE(rooms["waiting"]->room.terminated);
  EXPECT_EQ(rooms["closing"]->room.termination_reason, TerminationReason::participant_crash);
  EXPECT_TRUE(rooms["closed"]->room.transcript.empty());
  EXPECT_TRUE(rooms["unrelated"]->room.transcript.empty());
  EXPECT_TRUE(rooms["elsewhere"]->room.transcript.empty());
  // Without a tenant (single-tenant operation) every room listing the worker is reached.
  ASSERT_TRUE(run_void_task(manager_.notify_worker_crashed("w", std::nullopt)));
  // The passing room receives a second pass, and the other tenant's room is reached this time.
  EXPECT_EQ(passes(rooms["passing"], "crashed"), (std::vector<std::string>{"w", "w"}));
  EXPECT_EQ(passes(rooms["elsewhere"], "crashed"), std::vector<std::string>{"w"});
}

// outcome_for maps each policy to its kind; only auto_pass carries the worker and the "crashed"
// reason.
TEST(CrashOutcomeTest, FollowsThePolicy) {
  EXPECT_EQ(outcome_for(ParticipantCrashPolicy::auto_pass, "w"),
            (CrashOutcome{CrashOutcome::Kind::auto_pass, "w", "crashed"}));
  EXPECT_EQ(outcome_for(ParticipantCrashPolicy::wait, "w").kind, CrashOutcome::Kind::wait);
  EXPECT_EQ(outcome_for(ParticipantCrashPolicy::terminate, "w").kind, CrashOutcome::Kind::terminate);
}

}  // namespace
}  // namespace agent_runtime::conversation
