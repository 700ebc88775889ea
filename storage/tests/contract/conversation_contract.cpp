// Contract: conversation rooms, keyed by (tenant, name): created with zero meters, read back with
// every field, listed by tenant then name, their meters overwritten, terminated, and deleted
// together with their records.

#include <string>
#include <vector>

#include "contract/expectations.hpp"
#include "contract/suites.hpp"

namespace agent_storage::contract {
namespace {

using conversations::ConversationData;
using conversations::CreateConversationRequest;
using conversations::CreateConversationTurnRequest;

// Fills only the data fields these tests set for every room and leaves the rest at their defaults.
// The request takes name before tenant, the reverse of the parameters.
CreateConversationRequest room(std::string tenant, std::string name) {
  CreateConversationRequest request{std::move(name), std::move(tenant), {}};
  request.data.shape = "broadcast";
  request.data.policy_kind = "round_robin";
  request.data.participants_json = R"(["a","b"])";
  request.data.allowed_turn_types_json = R"(["speak"])";
  request.data.terminate_on_json = "{}";
  return request;
}

// Builds a turn for a room by tenant and name. It does not create the room, and the store accepts
// turns for rooms that do not exist.
CreateConversationTurnRequest tenant_turn(std::string tenant, std::string room_name, std::string turn_id) {
  CreateConversationTurnRequest request;
  request.turn_id = std::move(turn_id);
  request.tenant_id = std::move(tenant);
  request.conversation_name = std::move(room_name);
  request.sender = "a";
  request.turn_type = "speak";
  request.emitted_at = agent_proto::time::now();
  return request;
}

}  // namespace

TEST_P(ConversationContractTest, RoomsReadBackWithEveryFieldAndZeroMeters) {
  ConversationData full;
  full.shape = "moderated";
  full.moderator = "mod";
  full.policy_kind = "callable";
  full.policy_callable = "pick_next";
  full.participants_json = R"(["a"])";
  full.observers_json = R"(["o"])";
  // Text that is not JSON is stored and returned as given, which shows that the JSON fields are
  // never parsed.
  full.allowed_turn_types_json = "not json";
  full.terminate_on_json = R"({"max_turns":3})";
  full.turn_timeout_ms = 1234;
  full.cost_cap_usd = 2.5;
  full.token_cap = 10000;
  full.allow_late_join = false;
  full.idempotency_required = true;
  full.participant_crash_policy = "terminate";
  full.id_scheme = "uuid";
  full.transcript_persist = "db";
  full.publish_to_bus = true;
  // A room with every field set and one with defaults both must round-trip. Both are under tenant
  // "t", with different names.
  for (const auto& request : {CreateConversationRequest{"full", "t", full}, room("t", "plain")}) {
    SCOPED_TRACE(request.name);
    const Timestamp before = agent_proto::time::now();
    auto created = await(store().create_conversation(request));
    ASSERT_TRUE(created.has_value()) << created.error().diagnostic();
    // Creation returns the data exactly as requested, with every meter at zero and no termination.
    EXPECT_EQ(created->data, request.data);
    EXPECT_EQ(created->cost_used_usd, 0.0);
    EXPECT_EQ(created->tokens_used, 0);
    EXPECT_EQ(created->turns_recorded, 0);
    EXPECT_FALSE(created->terminated);
    EXPECT_FALSE(created->termination_reason.has_value());
    EXPECT_FALSE(created->terminated_at.has_value());
    EXPECT_GE(created->created_at, before);
    auto read = await(store().get_conversation("t", request.name));
    ASSERT_TRUE(read.has_value()) << read.error().diagnostic();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, *created) << "the creation time keeps its full precision";
  }
  // A missing room is a success holding an empty optional, not a NotFound error.
  auto missing = await(store().get_conversation("t", "missing"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST_P(ConversationContractTest, SameNameUnderAnotherTenantIsAnotherRoom) {
  // Creating the same (tenant, name) twice is a Conflict whose details name both keys; "t2" with
  // the same name then succeeds.
  ASSERT_TRUE(await(store().create_conversation(room("t1", "r"))).has_value());
  expect_error(await(store().create_conversation(room("t1", "r"))), StorageErrorCode::Conflict,
               "conversation already exists", {{"name", "r"}, {"tenant_id", "t1"}});
  ASSERT_TRUE(await(store().create_conversation(room("t2", "r"))).has_value());
}

TEST_P(ConversationContractTest, ListingOrdersByTenantThenName) {
  // Rooms are created out of order, so the listing order must come from sorting by tenant and then
  // by name.
  for (const auto& [tenant, name] : std::vector<std::pair<std::string, std::string>>{
           {"b", "y"}, {"a", "z"}, {"b", "x"}, {"a", "w"}}) {
    ASSERT_TRUE(await(store().create_conversation(room(tenant, name))).has_value());
  }
  struct Case {
    std::string_view name;
    std::optional<std::string> tenant;
    TenantNames expected;
  };
  const std::vector<Case> cases = {
      {"AllTenants", std::nullopt, {{"a", "w"}, {"a", "z"}, {"b", "x"}, {"b", "y"}}},
      {"OneTenant", "b", {{"b", "x"}, {"b", "y"}}},
      {"TenantWithoutRooms", "c", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = await(store().list_conversations(c.tenant));
    ASSERT_TRUE(listed.has_value()) << listed.error().diagnostic();
    EXPECT_EQ(tenant_names(*listed), c.expected);
  }
}

TEST_P(ConversationContractTest, DeleteRemovesTheRoomWithItsRecordsAndOnlyThem) {
  ASSERT_TRUE(await(store().create_conversation(room("t", "r"))).has_value());
  ASSERT_TRUE(await(store().create_conversation(room("t", "other"))).has_value());
  // Room "other" gets a turn with the same id "1" as a turn in "r", so the delete must match by
  // room and not by turn id alone.
  for (const auto& [room_name, id] : std::vector<std::pair<std::string, std::string>>{
           {"r", "1"}, {"r", "2"}, {"other", "1"}}) {
    ASSERT_TRUE(await(store().create_conversation_turn(tenant_turn("t", room_name, id))).has_value());
  }
  ASSERT_TRUE(await(store().delete_conversation("t", "r")).has_value());
  auto read = await(store().get_conversation("t", "r"));
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
  auto turns = await(store().list_conversation_turns("t", "r", std::nullopt));
  ASSERT_TRUE(turns.has_value());
  EXPECT_TRUE(turns->empty());
  auto other = await(store().list_conversation_turns("t", "other", std::nullopt));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->size(), 1U);
  // Deleting the room a second time reports NotFound, with the tenant and name in the details.
  expect_error(await(store().delete_conversation("t", "r")), StorageErrorCode::NotFound,
               "conversation not found for delete", {{"name", "r"}, {"tenant_id", "t"}});
  // A room that is deleted again starts its numbering anew.
  auto renumbered = await(store().create_conversation_turn(tenant_turn("t", "r", "3")));
  ASSERT_TRUE(renumbered.has_value());
  EXPECT_EQ(renumbered->sequence, 1);
}

TEST_P(ConversationContractTest, DeletingAMissingRoomDeletesNothing) {
  // The turn is recorded for a room that was never created. The delete below fails on the missing
  // room and must not remove this turn.
  ASSERT_TRUE(await(store().create_conversation_turn(tenant_turn("t", "ghost", "1"))).has_value());
  expect_error(await(store().delete_conversation("t", "ghost")), StorageErrorCode::NotFound,
               "conversation not found for delete", {{"name", "ghost"}, {"tenant_id", "t"}});
  auto turns = await(store().list_conversation_turns("t", "ghost", std::nullopt));
  ASSERT_TRUE(turns.has_value());
  EXPECT_EQ(turns->size(), 1U) << "the delete is all or nothing";
}

TEST_P(ConversationContractTest, MetersAreOverwrittenAndTerminationKeepsTheLastReason) {
  ASSERT_TRUE(await(store().create_conversation(room("t", "r"))).has_value());
  // The second set of values is smaller than the first, so an adding update would read 1.75, 107
  // and 4 instead of 0.25, 7 and 1.
  for (const auto& [cost, tokens, turns] : std::vector<std::tuple<double, std::int64_t, std::int64_t>>{
           {1.5, 100, 3}, {0.25, 7, 1}}) {
    ASSERT_TRUE(await(store().update_conversation_meters({"t", "r", cost, tokens, turns})).has_value());
    auto read = await(store().get_conversation("t", "r"));
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ((*read)->cost_used_usd, cost);
    EXPECT_EQ((*read)->tokens_used, tokens);
    EXPECT_EQ((*read)->turns_recorded, turns);
  }
  for (const auto& [reason, at] : std::vector<std::pair<std::string, std::string_view>>{
           {"max_turns", "2025-03-04T05:06:07+00:00"}, {"operator", "2025-03-04T05:06:08.125+00:00"}}) {
    ASSERT_TRUE(await(store().terminate_conversation({"t", "r", reason, instant(at)})).has_value());
    auto read = await(store().get_conversation("t", "r"));
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_TRUE((*read)->terminated);
    EXPECT_EQ((*read)->termination_reason, reason);
    EXPECT_EQ((*read)->terminated_at, instant(at));
  }
}

TEST_P(ConversationContractTest, UpdatesOfAMissingRoomSucceedAndCreateNothing) {
  // Updating the meters of a missing room and terminating it both report success. The empty
  // listing shows that neither call creates the room.
  ASSERT_TRUE(await(store().update_conversation_meters({"t", "missing", 1.0, 1, 1})).has_value());
  ASSERT_TRUE(await(store().terminate_conversation({"t", "missing", "x", agent_proto::time::now()})).has_value());
  auto listed = await(store().list_conversations(std::nullopt));
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
}

}  // namespace agent_storage::contract
