// The room operations behind the conversation requests, through the manager: a room whose store
// refuses it is withdrawn before anyone who found it can act, concurrent creations of one key,
// and the poll's selection of turns.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "conversation/room_fixture.hpp"
#include "support/test_databases.hpp"

namespace agent_runtime::conversation {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::TurnType;
using agent_runtime::test_support::ConversationStoreProbe;
using agent_runtime::test_support::room_config;
using agent_runtime::test_support::run_task;
using agent_runtime::test_support::run_void_task;
using agent_runtime::test_support::speech;

class RoomRequestsTest : public agent_runtime::test_support::RoomFixture {};

// A request that finds the new room while its row is being stored waits for it, and answers
// "not found" once the store has refused the room; nothing is stored for it.
TEST_F(RoomRequestsTest, ARoomTheStoreRefusesIsWithdrawnBeforeAnyoneActsInIt) {
  auto probe = attach_store();
  const auto& store = probe;
  probe->fail_conversation_rows = true;

  std::optional<std::expected<agent_proto::TurnRecord, agent_proto::FrameworkError>> spoken;
  probe->before_conversation_row = [&]() -> agent_async::Task<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        executor,
        [&]() -> agent_async::Task<void> { spoken = co_await manager_.record_turn(speech("r", "a"), TurnType::speak); },
        agent_async::LogCompletion{"speaker"});
    // One turn of the single-threaded context: the speaker runs until it waits for the room.
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    EXPECT_FALSE(spoken.has_value());
  };
  auto config = room_config("r");
  config.transcript_persist = agent_proto::ConversationPersist::db;
  auto created = run_task(manager_.create(config));
  ASSERT_TRUE(created.has_value());
  ASSERT_FALSE(created->has_value());
  EXPECT_EQ(created->error().code, FrameworkErrorCode::ConversationDispatchFailed);
  EXPECT_EQ(created->error().message, "persist conversation: Conflict: conversation already exists");
  ASSERT_TRUE(spoken.has_value());
  ASSERT_FALSE(spoken->has_value());
  EXPECT_EQ(spoken->error().message, "conversation 'r' not found for tenant 'acme'");
  EXPECT_FALSE(manager_.rooms_contains(ConversationManager::key("acme", "r")));
  EXPECT_EQ(metric("quelmo_conversations_active"), "0");
  EXPECT_TRUE(events("conversation_created").empty());
  auto rows = run_task(store->list_conversation_turns("acme", "r", std::nullopt));
  ASSERT_TRUE(rows && rows->has_value());
  EXPECT_TRUE((*rows)->empty());
}

TEST_F(RoomRequestsTest, OfConcurrentCreationsOfOneRoomExactlyOneSucceeds) {
  std::vector<agent_async::Task<std::expected<agent_proto::ConversationConfig, agent_proto::FrameworkError>>> tasks;
  for (int i = 0; i < 32; ++i) tasks.push_back(manager_.create(room_config("same")));
  const auto created = agent_runtime::test_support::run_concurrently(std::move(tasks), 8);
  int succeeded = 0;
  for (const auto& result : created) {
    ASSERT_TRUE(result.has_value());
    if (result->has_value()) {
      ++succeeded;
      continue;
    }
    EXPECT_EQ(result->error().message, "conversation 'same' already exists for tenant 'acme'");
  }
  EXPECT_EQ(succeeded, 1);
  EXPECT_EQ(metric("quelmo_conversations_active"), "1");
  EXPECT_EQ(events("conversation_created").size(), 1u);
}

TEST_F(RoomRequestsTest, APollReturnsTheTurnsAfterItsSequenceAndEveryTurnWithoutOne) {
  ASSERT_TRUE(run_task(manager_.create(room_config("p"))).value().has_value());
  std::vector<std::optional<agent_proto::Json>> payloads = {std::nullopt, *agent_proto::json::parse(R"("text")"),
                                                            std::nullopt, agent_proto::Json(nullptr)};
  for (auto& payload : payloads) {
    auto request = speech("p", "a");
    request.payload = payload;
    ASSERT_TRUE(record(std::move(request)).has_value());
  }
  struct Case {
    std::uint64_t since;
    std::vector<std::size_t> turns;  // positions in the transcript
  };
  const std::vector<Case> cases = {{0, {0, 1, 2, 3}}, {1, {1, 2, 3}}, {2, {1, 2, 3}}, {3, {1, 3}}, {4, {1, 3}},
                                   {99, {1, 3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    auto polled = run_task(manager_.poll("acme", "p", c.since));
    ASSERT_TRUE(polled && polled->has_value());
    EXPECT_EQ((*polled)->cursor, 4u);
    ASSERT_EQ((*polled)->turns.size(), c.turns.size());
    const auto& transcript = manager_.expect_room("acme", "p").value()->room.transcript;
    for (std::size_t i = 0; i < c.turns.size(); ++i) EXPECT_EQ((*polled)->turns[i], transcript[c.turns[i]]);
  }
}

}  // namespace
}  // namespace agent_runtime::conversation
