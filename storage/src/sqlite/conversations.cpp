// Conversation rooms and their turns in SQLite: the family's steps (sql/conversations.hpp) run on
// this store; appending a turn and deleting a room each run in one transaction.

#include "sql/conversations.hpp"

#include "sqlite/driver.hpp"
#include "sqlite/sqlite_storage.hpp"

namespace agent_storage::sqlite {

using conversations::ConversationRecord;
using conversations::ConversationTurnRecord;
using conversations::CreateConversationRequest;
using conversations::CreateConversationTurnRequest;
using conversations::TerminateConversationRequest;
using conversations::UpdateConversationMetersRequest;

// Rooms are keyed by (tenant_id, name), so a second room with the same pair in one tenant breaks
// the primary key. The request is moved into the insert step.
StorageResult<ConversationRecord> SqliteStorage::create_conversation(CreateConversationRequest request) {
  return write_with(sql::insert_conversation<Driver>, std::move(request));
}

// The lookup is by the room's primary key. The optional in the result leaves room for a room that
// does not exist.
StorageResult<std::optional<ConversationRecord>> SqliteStorage::get_conversation(std::string tenant_id,
                                                                                 std::string name) {
  return read_with(sql::get_conversation_row<Driver>, std::move(tenant_id), std::move(name));
}

// A null tenant_id is handed to the list step unchanged. The conversations table has an index on
// tenant_id for the one-tenant case.
StorageResult<std::vector<ConversationRecord>> SqliteStorage::list_conversations(std::optional<std::string> tenant_id) {
  return read_with(sql::list_conversation_rows<Driver>, std::move(tenant_id));
}

// Unlike the other room writes in this file, this goes through write_atomically_with, because the
// room's rows in conversations and conversation_turns must go together.
StorageResult<void> SqliteStorage::delete_conversation(std::string tenant_id, std::string name) {
  return write_atomically_with(sql::delete_conversation_rows<Driver>, std::move(tenant_id), std::move(name));
}

// The conversations row carries the running cost_used_usd, tokens_used and turns_recorded columns,
// each starting at zero by schema default.
StorageResult<void> SqliteStorage::update_conversation_meters(UpdateConversationMetersRequest request) {
  return write_with(sql::update_conversation_meter_row<Driver>, std::move(request));
}

// The schema stores terminated as a 0 or 1 integer beside a nullable termination_reason and
// terminated_at.
StorageResult<void> SqliteStorage::terminate_conversation(TerminateConversationRequest request) {
  return write_with(sql::terminate_conversation_row<Driver>, std::move(request));
}

// Appending a turn uses the transaction-wrapped path. A non-empty idempotency_key falls under a
// per-room unique index, so a repeated key in the same room fails the insert.
StorageResult<ConversationTurnRecord> SqliteStorage::create_conversation_turn(CreateConversationTurnRequest request) {
  return write_atomically_with(sql::insert_conversation_turn<Driver>, std::move(request));
}

// Turns are keyed by (tenant_id, conversation_name, turn_id), so the same turn_id may recur in
// other rooms.
StorageResult<std::optional<ConversationTurnRecord>> SqliteStorage::get_conversation_turn(std::string tenant_id,
                                                                                          std::string conversation_name,
                                                                                          std::string turn_id) {
  return read_with(sql::get_conversation_turn_row<Driver>, std::move(tenant_id), std::move(conversation_name),
                   std::move(turn_id));
}

// after_sequence is passed by value. The (tenant_id, conversation_name, sequence) index backs
// reading one room's turns by sequence.
StorageResult<std::vector<ConversationTurnRecord>> SqliteStorage::list_conversation_turns(
    std::string tenant_id, std::string conversation_name, std::optional<std::int64_t> after_sequence) {
  return read_with(sql::list_conversation_turn_rows<Driver>, std::move(tenant_id), std::move(conversation_name),
                   after_sequence);
}

// The partial unique index lets at most one turn per room hold a given non-empty key, so the
// result is at most one row.
StorageResult<std::optional<ConversationTurnRecord>> SqliteStorage::find_conversation_turn_by_idempotency(
    std::string tenant_id, std::string conversation_name, std::string idempotency_key) {
  return read_with(sql::find_conversation_turn_row<Driver>, std::move(tenant_id), std::move(conversation_name),
                   std::move(idempotency_key));
}

}  // namespace agent_storage::sqlite
