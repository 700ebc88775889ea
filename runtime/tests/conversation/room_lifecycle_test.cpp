// Closing a room and its lifecycle events: the first closing wins, counts and stores once, and
// its event is sent after the room's lock is released.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_runtime/conversation/stored_config.hpp"
#include "conversation/room_fixture.hpp"
#include "support/telemetry_events.hpp"
#include "support/test_databases.hpp"

namespace agent_runtime::conversation {
namespace {

using agent_proto::TerminationReason;
using agent_runtime::test_support::ConversationStoreProbe;
using agent_runtime::test_support::run_task;
using agent_runtime::test_support::run_void_task;
using agent_runtime::test_support::room_config;

// Inherits everything from RoomFixture unchanged; the tests use its manager, bus, clock, telemetry
// reader and the hold, attach_store and metric helpers.
class RoomLifecycleTest : public agent_runtime::test_support::RoomFixture {};

TEST_F(RoomLifecycleTest, TheFirstClosingWinsAndIsCountedOnce) {
  // The probe wraps the store and counts the closings that reach it, so the test can show that
  // storage saw exactly one.
  auto probe = attach_store();
  const auto& store = probe;
  auto config = room_config("done");
  config.transcript_persist = agent_proto::ConversationPersist::db;
  // The conversation row is written before the room is held, so the closing has a stored row to
  // update and get_conversation can read that row back at the end.
  agent_storage::conversations::CreateConversationRequest row{config.name, config.tenant_id, serialise_data(config)};
  ASSERT_TRUE(run_task(store->create_conversation(std::move(row))).value().has_value());
  const RoomHandle handle = hold(config);
  // Subscribing before the first terminate puts the terminated event on this subscription for
  // next_event to pick up later.
  auto events = bus_.subscribe();
  // The closing is stored under the room's lock, before its event is sent.
  ASSERT_TRUE(run_task(manager_.terminate("acme", "done", TerminationReason::manual)).value().has_value());
  // The first closing's timestamp is kept so the checks below can show that the second closing
  // left it unchanged.
  const auto first_closing = handle->room.terminated_at;
  // Moving the clock 10 s means a second closing that stamped the room would produce a different
  // time, and the equality checks would fail.
  clock_->advance(std::chrono::seconds(10));
  // A second closing with another reason still reports success to the caller.
  ASSERT_TRUE(run_task(manager_.terminate("acme", "done", TerminationReason::cost_cap)).value().has_value());

  EXPECT_TRUE(handle->room.terminated);
  EXPECT_EQ(handle->room.termination_reason, TerminationReason::manual);
  EXPECT_EQ(handle->room.terminated_at, first_closing);
  // The active gauge falls to 0 once; the cost_cap series was never created, so metric returns
  // nullopt rather than "0".
  EXPECT_EQ(metric("quelmo_conversations_active"), "0");
  EXPECT_EQ(metric("quelmo_conversation_terminations_total{reason=\"manual\"}"), "1");
  EXPECT_EQ(metric("quelmo_conversation_terminations_total{reason=\"cost_cap\"}"), std::nullopt);
  EXPECT_EQ(probe->terminations.load(), 1);
  auto event = run_task(agent_runtime::test_support::next_event(events, "terminated"));
  ASSERT_TRUE(event.has_value() && event->has_value());
  EXPECT_EQ((*event)->event.category, agent_proto::EventCategory::conversation);
  EXPECT_TRUE(agent_proto::json::exact_equal(
      (*event)->event.data, *agent_proto::json::parse(R"({"name":"done","reason":"manual","tenant_id":"acme"})")));
  // One telemetry entry shows that the second closing sent nothing.
  EXPECT_EQ(this->events("terminated").size(), 1u);
  // Sending the event takes the room's lock again, so a sender still holding it would never
  // finish; the room is free now.
  EXPECT_TRUE(handle->room.transcript.empty());
  // try_write succeeds only when nobody still holds the room's lock.
  EXPECT_TRUE(handle->lock.try_write().has_value());

  auto stored = run_task(store->get_conversation("acme", "done"));
  ASSERT_TRUE(stored && stored->has_value() && stored->value());
  EXPECT_TRUE((**stored)->terminated);
  EXPECT_EQ((**stored)->termination_reason, "manual");
  EXPECT_EQ((**stored)->terminated_at, first_closing);
  auto rows = run_task(store->list_conversation_turns("acme", "done", std::nullopt));
  ASSERT_TRUE(rows && rows->has_value());
  ASSERT_EQ((*rows)->size(), 1u);
  EXPECT_EQ((*rows)->front().lifecycle_kind, "terminated");
}

// The task itself completes, so the outer result holds a value; the inner expected carries
// ConversationNotFound.
TEST_F(RoomLifecycleTest, ClosingARoomNotHeldIsNotFound) {
  auto closed = run_task(manager_.terminate("acme", "ghost", TerminationReason::manual));
  ASSERT_TRUE(closed.has_value());
  ASSERT_FALSE(closed->has_value());
  EXPECT_EQ(closed->error().code, agent_proto::FrameworkErrorCode::ConversationNotFound);
  EXPECT_EQ(closed->error().message, "conversation 'ghost' not found for tenant 'acme'");
}

// A lifecycle event for an unknown room is not an error: the call completes and the payload
// reaches telemetry unchanged.
TEST_F(RoomLifecycleTest, AnEventOfARoomNotHeldGoesToTelemetryOnly) {
  const agent_proto::Json payload = *agent_proto::json::parse(R"({"name":"ghost","worker":"a"})");
  ASSERT_TRUE(run_void_task(manager_.emit_lifecycle("acme", "ghost", "participant_joined", payload)));
  const auto sent = events("participant_joined");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(agent_proto::json::exact_equal(sent.front(), payload));
}

}  // namespace
}  // namespace agent_runtime::conversation
