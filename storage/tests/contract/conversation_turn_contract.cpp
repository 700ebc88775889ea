// Contract: conversation rooms and turns, the sequence assignment under concurrency above all.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "contract/suites.hpp"

namespace agent_storage::contract {
namespace {

using conversations::ConversationTurnRecord;
using conversations::CreateConversationRequest;
using conversations::CreateConversationTurnRequest;

// Every turn goes to tenant "tenant" with the text "hello". The key defaults to empty, and empty
// keys never count as duplicates.
CreateConversationTurnRequest turn(std::string room, std::string turn_id, std::string key = "") {
  CreateConversationTurnRequest request;
  request.turn_id = std::move(turn_id);
  request.tenant_id = "tenant";
  request.conversation_name = std::move(room);
  request.sender = "agent";
  request.turn_type = "speak";
  request.text = "hello";
  request.idempotency_key = std::move(key);
  request.emitted_at = agent_proto::time::now();
  return request;
}

using TurnTask = StorageResult<ConversationTurnRecord>;

// Starts `count` inserts into one room at once and waits for all of them.
agent_async::Task<std::vector<std::expected<ConversationTurnRecord, StorageError>>> insert_concurrently(
    std::shared_ptr<Storage> store, std::string room, int count) {
  // Uses the calling coroutine's executor, so all inserts run on the io_context that run_task
  // drives.
  auto executor = co_await boost::asio::this_coro::executor;
  using Deferred = decltype(boost::asio::co_spawn(executor, std::declval<TurnTask>(), boost::asio::deferred));
  std::vector<Deferred> operations;
  for (int i = 0; i < count; ++i) {
    // Ids t0 to t31 are distinct and carry no key, so no insert can fail as a duplicate; the only
    // shared state is the room's sequence.
    operations.push_back(
        boost::asio::co_spawn(executor, store->create_conversation_turn(turn(room, fmt::format("t{}", i))),
                              boost::asio::deferred));
  }
  // With wait_for_all, a failed insert does not cancel the others. results keeps the order of the
  // operations, while order records the completion order.
  auto [order, exceptions, results] = co_await boost::asio::experimental::make_parallel_group(std::move(operations))
                                          .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  co_return std::move(results);
}


}  // namespace

TEST_P(ConversationTurnContractTest, ConcurrentInsertsGetSequenceOneToThirtyTwo) {
  auto results = run_task(insert_concurrently(shared_store(), "room", 32));
  ASSERT_TRUE(results.has_value());
  std::set<std::int64_t> sequences;
  for (const auto& result : *results) {
    ASSERT_TRUE(result.has_value()) << result.error().diagnostic();
    sequences.insert(result->sequence);
  }
  // Thirty-two distinct values with a smallest of 1 and a largest of 32 can only be 1 to 32, with
  // no gap and no repeat.
  EXPECT_EQ(sequences.size(), 32U);
  EXPECT_EQ(*sequences.begin(), 1);
  EXPECT_EQ(*sequences.rbegin(), 32);
  auto listed = await(store().list_conversation_turns("tenant", "room", std::nullopt));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 32U);
  // The listing is ascending by sequence, whatever order the inserts committed in.
  for (std::size_t i = 0; i < listed->size(); ++i) {
    EXPECT_EQ((*listed)[i].sequence, static_cast<std::int64_t>(i + 1));
  }
}

TEST_P(ConversationTurnContractTest, SequencesArePerRoomAndListingStartsAfterTheGivenOne) {
  // Room b's insert falls between a's second and third, yet room a still gets 1 to 5 and b gets 1:
  // each room numbers its own turns.
  for (const auto& [room, id] : std::vector<std::pair<std::string, std::string>>{
           {"a", "1"}, {"a", "2"}, {"b", "1"}, {"a", "3"}, {"a", "4"}, {"a", "5"}}) {
    auto created = await(store().create_conversation_turn(turn(room, id)));
    ASSERT_TRUE(created.has_value()) << created.error().diagnostic();
  }
  // After 3 returns only turns 4 and 5, so the bound itself is excluded.
  auto after_three = await(store().list_conversation_turns("tenant", "a", 3));
  ASSERT_TRUE(after_three.has_value());
  ASSERT_EQ(after_three->size(), 2U);
  EXPECT_EQ((*after_three)[0].sequence, 4);
  EXPECT_EQ((*after_three)[0].turn_id, "4");
  EXPECT_EQ((*after_three)[1].sequence, 5);
  auto other = await(store().list_conversation_turns("tenant", "b", std::nullopt));
  ASSERT_TRUE(other.has_value());
  ASSERT_EQ(other->size(), 1U);
  EXPECT_EQ((*other)[0].sequence, 1);
}

TEST_P(ConversationTurnContractTest, RecordRoundTripsEveryField) {
  auto request = turn("room", "full", "key-1");
  // Every optional turn field is set, so comparing the listed record with the created one covers
  // them all.
  request.event_kind = "lifecycle";
  request.addressees_json = R"(["b"])";
  request.in_reply_to = "earlier";
  request.payload_json = R"({"x":1})";
  request.tokens_used = 12;
  request.cost_usd = 0.25;
  request.lifecycle_kind = "participant_joined";
  request.lifecycle_payload_json = "{}";
  auto created = await(store().create_conversation_turn(request));
  ASSERT_TRUE(created.has_value()) << created.error().diagnostic();
  auto listed = await(store().list_conversation_turns("tenant", "room", std::nullopt));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ((*listed)[0], *created);
  EXPECT_EQ((*listed)[0].cost_usd, 0.25);
  // emitted_at reads back equal to the request's own time, so no precision is lost on the way
  // through the store.
  EXPECT_EQ((*listed)[0].emitted_at, request.emitted_at);
}

TEST_P(ConversationTurnContractTest, DuplicateTurnIdOrKeyIsAConflictInTheRoomOnly) {
  ASSERT_TRUE(await(store().create_conversation_turn(turn("room", "t1", "k"))).has_value());
  ASSERT_TRUE(await(store().create_conversation_turn(turn("room", "t2", ""))).has_value());
  // Two turns with empty keys in one room both succeed, and "other" can reuse both the id and the
  // key of "room".
  ASSERT_TRUE(await(store().create_conversation_turn(turn("room", "t3", ""))).has_value()) << "empty keys never collide";
  ASSERT_TRUE(await(store().create_conversation_turn(turn("other", "t1", "k"))).has_value());
  // The first duplicate clashes by turn id only, the second by key only. Both give the same
  // message, and the details name the requested turn_id, so "t9" appears even though the stored
  // turn is "t1".
  for (const auto& [id, key] : std::vector<std::pair<std::string, std::string>>{{"t1", ""}, {"t9", "k"}}) {
    SCOPED_TRACE(id);
    auto duplicate = await(store().create_conversation_turn(turn("room", id, key)));
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_EQ(duplicate.error().code, StorageErrorCode::Conflict);
    EXPECT_EQ(duplicate.error().message, "conversation turn already exists");
    EXPECT_EQ(duplicate.error().details, (std::map<std::string, std::string>{
                                             {"conversation_name", "room"}, {"tenant_id", "tenant"}, {"turn_id", id}}));
    EXPECT_FALSE(duplicate.error().retryable);
  }
  auto listed = await(store().list_conversation_turns("tenant", "room", std::nullopt));
  ASSERT_TRUE(listed.has_value());
  // Three turns: t1, t2 and t3. Neither refused duplicate added a row, and the turn in "other" is
  // not counted.
  EXPECT_EQ(listed->size(), 3U);
}

TEST_P(ConversationTurnContractTest, DuplicateRoomIsAConflict) {
  // A room whose lists are all empty can still be created; creating it again is a Conflict naming
  // the tenant and name.
  CreateConversationRequest room{"room", "tenant", {}};
  room.data.shape = "broadcast";
  room.data.policy_kind = "round_robin";
  room.data.participants_json = "[]";
  room.data.allowed_turn_types_json = "[]";
  room.data.terminate_on_json = "{}";
  auto created = await(store().create_conversation(room));
  ASSERT_TRUE(created.has_value()) << created.error().diagnostic();
  EXPECT_EQ(created->turns_recorded, 0);
  EXPECT_FALSE(created->terminated);
  auto duplicate = await(store().create_conversation(room));
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().code, StorageErrorCode::Conflict);
  EXPECT_EQ(duplicate.error().message, "conversation already exists");
  EXPECT_EQ(duplicate.error().details,
            (std::map<std::string, std::string>{{"name", "room"}, {"tenant_id", "tenant"}}));
}

TEST_P(ConversationTurnContractTest, RecordsAreFoundByIdAndByKeyWithinTheirRoom) {
  auto keyed = await(store().create_conversation_turn(turn("room", "t1", "key-1")));
  ASSERT_TRUE(keyed.has_value()) << keyed.error().diagnostic();
  ASSERT_TRUE(await(store().create_conversation_turn(turn("other", "t2", "key-2"))).has_value());
  struct Case {
    std::string_view name;
    std::string room;
    std::string turn_id;
    std::string key;
    bool found;
  };
  // Lookups by id and by key both stay inside the given room. "AnotherRoomsRecord" asks "room" for
  // the id and key of the turn stored in "other".
  const std::vector<Case> cases = {
      {"InItsRoom", "room", "t1", "key-1", true},
      {"MissingId", "room", "t9", "key-9", false},
      {"KeyComparedExactly", "room", "T1", "KEY-1", false},
      {"AnotherRoomsRecord", "room", "t2", "key-2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto by_id = await(store().get_conversation_turn("tenant", c.room, c.turn_id));
    ASSERT_TRUE(by_id.has_value()) << by_id.error().diagnostic();
    EXPECT_EQ(by_id->has_value(), c.found);
    auto by_key = await(store().find_conversation_turn_by_idempotency("tenant", c.room, c.key));
    ASSERT_TRUE(by_key.has_value()) << by_key.error().diagnostic();
    EXPECT_EQ(by_key->has_value(), c.found);
    if (c.found) {
      // When found, both lookups return the very record that creation returned.
      EXPECT_EQ(**by_id, *keyed);
      EXPECT_EQ(**by_key, *keyed);
    }
  }
}

TEST_P(ConversationTurnContractTest, RefusedInsertConsumesNoSequenceNumber) {
  ASSERT_TRUE(await(store().create_conversation_turn(turn("room", "t1", "k"))).has_value());
  // The second insert reuses key "k", so it is refused. The next insert then gets 2, not 3, so the
  // refused insert did not use up a number.
  ASSERT_FALSE(await(store().create_conversation_turn(turn("room", "t2", "k"))).has_value());
  auto next = await(store().create_conversation_turn(turn("room", "t3")));
  ASSERT_TRUE(next.has_value()) << next.error().diagnostic();
  EXPECT_EQ(next->sequence, 2);
  struct Case {
    std::string_view name;
    std::optional<std::int64_t> after;
    std::vector<std::int64_t> expected;
  };
  // A bound of 0 returns every turn, because sequences start at 1; a bound equal to the highest
  // sequence returns nothing.
  const std::vector<Case> cases = {
      {"NoBound", std::nullopt, {1, 2}},
      {"BoundZero", 0, {1, 2}},
      {"BoundIsExclusive", 1, {2}},
      {"BoundAtTheHighest", 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = await(store().list_conversation_turns("tenant", "room", c.after));
    ASSERT_TRUE(listed.has_value());
    std::vector<std::int64_t> sequences;
    for (const auto& record : *listed) {
      sequences.push_back(record.sequence);
    }
    EXPECT_EQ(sequences, c.expected);
  }
}

}  // namespace agent_storage::contract
