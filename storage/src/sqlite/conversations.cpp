// Conversation rooms and their turns in SQLite: one row of `conversations` per (tenant, name)
// with the room's configuration, meters and termination, and the room's records in
// `conversation_turns`, numbered per room from 1. Writes go through the write queue, where each
// runs in a savepoint of its own: reading a room's highest sequence and inserting the next one
// happen together, and deleting a room removes its records with it or not at all.

#include <boost/asio/awaitable.hpp>

#include "sql/row_reader.hpp"
#include "sqlite/rows.hpp"
#include "sqlite/sqlite_storage.hpp"
#include "sqlite/tenant_rows.hpp"
#include "sqlite/values.hpp"

namespace agent_storage::sqlite {

namespace {

using conversations::ConversationRecord;
using conversations::ConversationTurnRecord;
using conversations::CreateConversationRequest;
using conversations::CreateConversationTurnRequest;
using conversations::TerminateConversationRequest;
using conversations::UpdateConversationMetersRequest;

constexpr std::string_view kRoomColumns =
    "name, tenant_id, shape, moderator, policy_kind, policy_callable, participants_json, observers_json, "
    "allowed_turn_types_json, terminate_on_json, turn_timeout_ms, cost_cap_usd, token_cap, allow_late_join, "
    "idempotency_required, participant_crash_policy, id_scheme, transcript_persist, publish_to_bus, cost_used_usd, "
    "tokens_used, turns_recorded, terminated, termination_reason, created_at, terminated_at";
constexpr std::string_view kTurnColumns =
    "turn_id, tenant_id, conversation_name, sequence, event_kind, sender, addressees_json, turn_type, in_reply_to, "
    "text, payload_json, tokens_used, cost_usd, idempotency_key, lifecycle_kind, lifecycle_payload_json, emitted_at";

// "SELECT <columns> FROM conversations ", to be continued by a condition or an order.
std::string select_rooms() { return std::string("SELECT ") + std::string(kRoomColumns) + " FROM conversations "; }

// The records of one room; `rest` continues the condition on (tenant, room).
std::string select_turns(std::string_view rest) {
  return std::string("SELECT ") + std::string(kTurnColumns) +
         " FROM conversation_turns WHERE tenant_id = ? AND conversation_name = ? " + std::string(rest);
}

std::expected<ConversationRecord, StorageError> row_to_conversation(const Statement& row) {
  sql::RowReader reader(row);
  ConversationRecord room;
  room.name = reader.key("name");
  room.tenant_id = reader.key("tenant_id");
  auto& data = room.data;
  data.shape = reader.text("shape");
  data.moderator = reader.optional_text("moderator");
  data.policy_kind = reader.text("policy_kind");
  data.policy_callable = reader.optional_text("policy_callable");
  data.participants_json = reader.text("participants_json");
  data.observers_json = reader.text("observers_json");
  data.allowed_turn_types_json = reader.text("allowed_turn_types_json");
  data.terminate_on_json = reader.text("terminate_on_json");
  data.turn_timeout_ms = reader.int64("turn_timeout_ms");
  data.cost_cap_usd = reader.optional_real("cost_cap_usd");
  data.token_cap = reader.optional_int64("token_cap");
  data.allow_late_join = reader.flag("allow_late_join");
  data.idempotency_required = reader.flag("idempotency_required");
  data.participant_crash_policy = reader.text("participant_crash_policy");
  data.id_scheme = reader.text("id_scheme");
  data.transcript_persist = reader.text("transcript_persist");
  data.publish_to_bus = reader.flag("publish_to_bus");
  room.cost_used_usd = reader.real("cost_used_usd");
  room.tokens_used = reader.int64("tokens_used");
  room.turns_recorded = reader.int64("turns_recorded");
  room.terminated = reader.flag("terminated");
  room.termination_reason = reader.optional_text("termination_reason");
  const std::string created_at = reader.text("created_at");
  const auto terminated_at = reader.optional_text("terminated_at");
  room.created_at = reader.parse_time(created_at);
  room.terminated_at = reader.parse_optional_time(terminated_at);
  return std::move(reader).finish(std::move(room));
}

std::expected<ConversationTurnRecord, StorageError> row_to_turn(const Statement& row) {
  sql::RowReader reader(row);
  ConversationTurnRecord turn;
  turn.turn_id = reader.key("turn_id");
  turn.tenant_id = reader.key("tenant_id");
  turn.conversation_name = reader.key("conversation_name");
  turn.sequence = reader.int64("sequence");
  turn.event_kind = reader.text("event_kind");
  turn.sender = reader.text("sender");
  turn.addressees_json = reader.text("addressees_json");
  turn.turn_type = reader.text("turn_type");
  turn.in_reply_to = reader.optional_text("in_reply_to");
  turn.text = reader.text("text");
  turn.payload_json = reader.optional_text("payload_json");
  turn.tokens_used = reader.optional_int64("tokens_used");
  turn.cost_usd = reader.optional_real("cost_usd");
  turn.idempotency_key = reader.text("idempotency_key");
  turn.lifecycle_kind = reader.optional_text("lifecycle_kind");
  turn.lifecycle_payload_json = reader.optional_text("lifecycle_payload_json");
  const std::string emitted_at = reader.text("emitted_at");
  turn.emitted_at = reader.parse_time(emitted_at);
  return std::move(reader).finish(std::move(turn));
}

std::expected<ConversationRecord, StorageError> insert_conversation(Connection& connection,
                                                                    const CreateConversationRequest& request) {
  const Timestamp created_at = agent_proto::time::now();
  const auto& d = request.data;
  auto inserted = connection.execute(
      "INSERT INTO conversations (name, tenant_id, shape, moderator, policy_kind, policy_callable, "
      "participants_json, observers_json, allowed_turn_types_json, terminate_on_json, turn_timeout_ms, "
      "cost_cap_usd, token_cap, allow_late_join, idempotency_required, participant_crash_policy, id_scheme, "
      "transcript_persist, publish_to_bus, cost_used_usd, tokens_used, turns_recorded, terminated, "
      "termination_reason, created_at, terminated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0.0, 0, 0, 0, NULL, ?, NULL)",
      {request.name, request.tenant_id, d.shape, nullable(d.moderator), d.policy_kind, nullable(d.policy_callable),
       d.participants_json, d.observers_json, d.allowed_turn_types_json, d.terminate_on_json, d.turn_timeout_ms,
       nullable(d.cost_cap_usd), nullable(d.token_cap), flag(d.allow_late_join), flag(d.idempotency_required),
       d.participant_crash_policy, d.id_scheme, d.transcript_persist, flag(d.publish_to_bus),
       time_value(created_at)});
  if (!inserted) {
    if (inserted.error().is_unique_violation()) {
      return std::unexpected(StorageError(StorageErrorCode::Conflict, "conversation already exists")
                                 .with_detail("name", request.name)
                                 .with_detail("tenant_id", request.tenant_id));
    }
    return std::unexpected(query_err(inserted.error()));
  }
  return ConversationRecord{request.name, request.tenant_id, request.data, 0.0, 0, 0, false, std::nullopt,
                            created_at, std::nullopt};
}

std::expected<void, StorageError> delete_room(Connection& connection, const std::string& tenant_id,
                                              const std::string& name) {
  auto turns = connection.execute("DELETE FROM conversation_turns WHERE tenant_id = ? AND conversation_name = ?",
                                  {tenant_id, name});
  if (!turns) {
    return std::unexpected(query_err(turns.error()));
  }
  // A missing room fails the whole write, so stray records of its name stay as they were.
  return delete_tenant_row(connection, "DELETE FROM conversations WHERE tenant_id = ? AND name = ?",
                           "conversation not found for delete", tenant_id, name);
}

std::expected<ConversationTurnRecord, StorageError> insert_turn(Connection& connection,
                                                                const CreateConversationTurnRequest& request) {
  // The write runs in a savepoint of the write queue, so the highest sequence is read and used
  // before any other write touches the room.
  auto next = select_optional_row<std::int64_t>(
      connection,
      "SELECT COALESCE(MAX(sequence), 0) + 1 AS next FROM conversation_turns "
      "WHERE tenant_id = ? AND conversation_name = ?",
      {request.tenant_id, request.conversation_name},
      [](const Statement& row) -> std::expected<std::int64_t, StorageError> {
        auto value = row.int64("next");
        if (!value) {
          return std::unexpected(query_err(value.error()));
        }
        return *value;
      });
  if (!next) {
    return std::unexpected(std::move(next).error());
  }
  const std::int64_t sequence = next->value_or(1);
  auto inserted = connection.execute(
      "INSERT INTO conversation_turns (turn_id, tenant_id, conversation_name, sequence, event_kind, sender, "
      "addressees_json, turn_type, in_reply_to, text, payload_json, tokens_used, cost_usd, idempotency_key, "
      "lifecycle_kind, lifecycle_payload_json, emitted_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {request.turn_id, request.tenant_id, request.conversation_name, sequence, request.event_kind, request.sender,
       request.addressees_json, request.turn_type, nullable(request.in_reply_to), request.text,
       nullable(request.payload_json), nullable(request.tokens_used), nullable(request.cost_usd),
       request.idempotency_key, nullable(request.lifecycle_kind), nullable(request.lifecycle_payload_json),
       time_value(request.emitted_at)});
  if (!inserted) {
    if (inserted.error().is_unique_violation()) {
      return std::unexpected(StorageError(StorageErrorCode::Conflict, "conversation turn already exists")
                                 .with_detail("tenant_id", request.tenant_id)
                                 .with_detail("conversation_name", request.conversation_name)
                                 .with_detail("turn_id", request.turn_id));
    }
    return std::unexpected(query_err(inserted.error()));
  }
  return ConversationTurnRecord{request.turn_id,
                                request.tenant_id,
                                request.conversation_name,
                                sequence,
                                request.event_kind,
                                request.sender,
                                request.addressees_json,
                                request.turn_type,
                                request.in_reply_to,
                                request.text,
                                request.payload_json,
                                request.tokens_used,
                                request.cost_usd,
                                request.idempotency_key,
                                request.lifecycle_kind,
                                request.lifecycle_payload_json,
                                request.emitted_at};
}

}  // namespace

StorageResult<ConversationRecord> SqliteStorage::create_conversation(CreateConversationRequest request) {
  std::function<std::expected<ConversationRecord, StorageError>(Connection&)> body =
      [request = std::move(request)](Connection& connection) { return insert_conversation(connection, request); };
  co_return co_await write<ConversationRecord>(std::move(body));
}

StorageResult<std::optional<ConversationRecord>> SqliteStorage::get_conversation(std::string tenant_id,
                                                                                std::string name) {
  std::function<std::expected<std::optional<ConversationRecord>, StorageError>(Connection&)> body =
      [tenant_id = std::move(tenant_id), name = std::move(name)](Connection& connection) {
        return get_tenant_row<ConversationRecord>(connection, select_rooms(), tenant_id, name, row_to_conversation);
      };
  co_return co_await run<std::optional<ConversationRecord>>(std::move(body));
}

StorageResult<std::vector<ConversationRecord>> SqliteStorage::list_conversations(std::optional<std::string> tenant_id) {
  std::function<std::expected<std::vector<ConversationRecord>, StorageError>(Connection&)> body =
      [tenant_id = std::move(tenant_id)](Connection& connection) {
        return list_tenant_rows<ConversationRecord>(connection, select_rooms(), tenant_id, row_to_conversation);
      };
  co_return co_await run<std::vector<ConversationRecord>>(std::move(body));
}

StorageResult<void> SqliteStorage::delete_conversation(std::string tenant_id, std::string name) {
  std::function<std::expected<void, StorageError>(Connection&)> body =
      [tenant_id = std::move(tenant_id), name = std::move(name)](Connection& connection) {
        return delete_room(connection, tenant_id, name);
      };
  co_return co_await write<void>(std::move(body));
}

StorageResult<void> SqliteStorage::update_conversation_meters(UpdateConversationMetersRequest request) {
  std::function<std::expected<void, StorageError>(Connection&)> body =
      [request = std::move(request)](Connection& connection) {
        // Totals replace the stored meters; a missing room changes nothing.
        return update_tenant_row(connection,
                                 "UPDATE conversations SET cost_used_usd = ?, tokens_used = ?, turns_recorded = ? "
                                 "WHERE tenant_id = ? AND name = ?",
                                 {request.cost_used_usd, request.tokens_used, request.turns_recorded,
                                  request.tenant_id, request.name});
      };
  co_return co_await write<void>(std::move(body));
}

StorageResult<void> SqliteStorage::terminate_conversation(TerminateConversationRequest request) {
  std::function<std::expected<void, StorageError>(Connection&)> body =
      [request = std::move(request)](Connection& connection) {
        // No guard on the state: terminating again overwrites the reason and the time.
        return update_tenant_row(connection,
                                 "UPDATE conversations SET terminated = 1, termination_reason = ?, terminated_at = ? "
                                 "WHERE tenant_id = ? AND name = ?",
                                 {request.reason, time_value(request.terminated_at), request.tenant_id,
                                  request.name});
      };
  co_return co_await write<void>(std::move(body));
}

StorageResult<ConversationTurnRecord> SqliteStorage::create_conversation_turn(CreateConversationTurnRequest request) {
  std::function<std::expected<ConversationTurnRecord, StorageError>(Connection&)> body =
      [request = std::move(request)](Connection& connection) { return insert_turn(connection, request); };
  co_return co_await write<ConversationTurnRecord>(std::move(body));
}

StorageResult<std::optional<ConversationTurnRecord>> SqliteStorage::get_conversation_turn(
    std::string tenant_id, std::string conversation_name, std::string turn_id) {
  std::function<std::expected<std::optional<ConversationTurnRecord>, StorageError>(Connection&)> body =
      [tenant_id = std::move(tenant_id), conversation_name = std::move(conversation_name),
       turn_id = std::move(turn_id)](Connection& connection) {
        return select_optional_row<ConversationTurnRecord>(connection, select_turns("AND turn_id = ?"),
                                                  {tenant_id, conversation_name, turn_id}, row_to_turn);
      };
  co_return co_await run<std::optional<ConversationTurnRecord>>(std::move(body));
}

StorageResult<std::vector<ConversationTurnRecord>> SqliteStorage::list_conversation_turns(
    std::string tenant_id, std::string conversation_name, std::optional<std::int64_t> after_sequence) {
  std::function<std::expected<std::vector<ConversationTurnRecord>, StorageError>(Connection&)> body =
      [tenant_id = std::move(tenant_id), conversation_name = std::move(conversation_name),
       after_sequence](Connection& connection) {
        // The bound is exclusive: the record numbered `after_sequence` is not returned.
        if (after_sequence) {
          return select_rows<ConversationTurnRecord>(connection, select_turns("AND sequence > ? ORDER BY sequence ASC"),
                                                     {tenant_id, conversation_name, *after_sequence}, row_to_turn);
        }
        return select_rows<ConversationTurnRecord>(connection, select_turns("ORDER BY sequence ASC"),
                                                   {tenant_id, conversation_name}, row_to_turn);
      };
  co_return co_await run<std::vector<ConversationTurnRecord>>(std::move(body));
}

StorageResult<std::optional<ConversationTurnRecord>> SqliteStorage::find_conversation_turn_by_idempotency(
    std::string tenant_id, std::string conversation_name, std::string idempotency_key) {
  std::function<std::expected<std::optional<ConversationTurnRecord>, StorageError>(Connection&)> body =
      [tenant_id = std::move(tenant_id), conversation_name = std::move(conversation_name),
       idempotency_key = std::move(idempotency_key)](Connection& connection) {
        return select_optional_row<ConversationTurnRecord>(connection, select_turns("AND idempotency_key = ?"),
                                                  {tenant_id, conversation_name, idempotency_key}, row_to_turn);
      };
  co_return co_await run<std::optional<ConversationTurnRecord>>(std::move(body));
}

}  // namespace agent_storage::sqlite
