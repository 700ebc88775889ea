/*
 * Stores conversation rooms and their numbered turns for either SQL backend through function
 * templates over a driver type, which supplies the statement runners, value wrappers such as
 * `nullable` and `boolean`, the room lock and `query_err`. Reads pair a fixed SELECT text with a
 * decoder that fills a record column by column through `RowReader`. Inserts bind the request's
 * values and build the returned record from the request and the values they computed, without
 * reading the row back. A duplicate on a named key constraint becomes a Conflict error, and any
 * other driver failure becomes the driver's query error. Appending a turn runs in a set order:
 * lock the room, read the next sequence, then insert.
 */
#pragma once

// Conversation rooms and their turns, the same in both backends: one row of `conversations` per
// (tenant, name) with the room's configuration, meters and termination, and the room's records
// in `conversation_turns`, numbered per room from 1. `Db` is a driver (`sqlite::Driver`,
// `postgres::Driver`); each function runs on the calling thread with the connection it is
// given, and the contracts are those of `Storage`. Appending a turn and deleting a room run
// several statements, which the caller runs in one transaction; appending takes the driver's
// room lock first, so concurrent appends to one room number their turns one after another.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/time/timestamp.hpp"
#include "agent_storage/conversations.hpp"
#include "sql/column_reads.hpp"
#include "sql/row_reader.hpp"
#include "sql/tenant_rows.hpp"
#include "sql/timestamps.hpp"

namespace agent_storage::sql {

// "SELECT <columns> FROM conversations ", to be continued by a condition or an order.
inline std::string select_conversations() {
  // Every column that `row_to_conversation` reads by name must be listed here, or the read of that
  // name fails when a row is decoded.
  return "SELECT name, tenant_id, shape, moderator, policy_kind, policy_callable, participants_json, observers_json, "
         "allowed_turn_types_json, terminate_on_json, turn_timeout_ms, cost_cap_usd, token_cap, allow_late_join, "
         "idempotency_required, participant_crash_policy, id_scheme, transcript_persist, publish_to_bus, "
         "cost_used_usd, tokens_used, turns_recorded, terminated, termination_reason, created_at, terminated_at "
         "FROM conversations ";
}

// The records of one room; `rest` continues the condition on (tenant, room) bound as $1, $2.
inline std::string select_conversation_turns(std::string_view rest) {
  // The fixed condition uses $1 and $2, so each caller's `rest` binds its own value as $3 (turn
  // id, sequence bound or idempotency key). `rest` is spliced in as text, and every caller passes
  // a fixed piece.
  return "SELECT turn_id, tenant_id, conversation_name, sequence, event_kind, sender, addressees_json, turn_type, "
         "in_reply_to, text, payload_json, tokens_used, cost_usd, idempotency_key, lifecycle_kind, "
         "lifecycle_payload_json, emitted_at FROM conversation_turns WHERE tenant_id = $1 AND conversation_name = $2 " +
         std::string(rest);
}

// Reads every column first and parses the timestamps last, from text held in locals. The reader
// then finishes with the filled record, so the result is either that record or the reader's error.
template <typename Row>
std::expected<conversations::ConversationRecord, error::StorageError> row_to_conversation(const Row& row) {
  RowReader reader(row);
  conversations::ConversationRecord room;
  room.name = reader.key("name");
  room.tenant_id = reader.key("tenant_id");
  // `data` is the room's configuration, the part `insert_conversation` takes from the request. The
  // meters and termination fields below are written later by the meter and terminate updates.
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
  data.allow_late_join = reader.boolean("allow_late_join");
  data.idempotency_required = reader.boolean("idempotency_required");
  data.participant_crash_policy = reader.text("participant_crash_policy");
  data.id_scheme = reader.text("id_scheme");
  data.transcript_persist = reader.text("transcript_persist");
  data.publish_to_bus = reader.boolean("publish_to_bus");
  room.cost_used_usd = reader.real("cost_used_usd");
  room.tokens_used = reader.int64("tokens_used");
  room.turns_recorded = reader.int64("turns_recorded");
  room.terminated = reader.boolean("terminated");
  room.termination_reason = reader.optional_text("termination_reason");
  const std::string created_at = reader.text("created_at");
  const auto terminated_at = reader.optional_text("terminated_at");
  room.created_at = reader.parse_time(created_at);
  room.terminated_at = reader.parse_optional_time(terminated_at);
  return std::move(reader).finish(std::move(room));
}

// Same pattern as `row_to_conversation`. The three key columns identify the turn, and `emitted_at`
// is parsed from its stored text after all other reads.
template <typename Row>
std::expected<conversations::ConversationTurnRecord, error::StorageError> row_to_conversation_turn(const Row& row) {
  RowReader reader(row);
  conversations::ConversationTurnRecord turn;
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

template <typename Db>
std::expected<conversations::ConversationRecord, error::StorageError> insert_conversation(
    typename Db::Connection& connection, const conversations::CreateConversationRequest& request) {
  // One clock reading serves both the bound `created_at` text and the returned record, so the
  // returned record carries the same instant the insert used.
  const auto created_at = agent_proto::time::now();
  const auto& d = request.data;
  // The 20 placeholders map in order to the value list below. For example, `turn_timeout_ms` is
  // $11 and the formatted `created_at` is $20. The meters start at zero, `terminated` at FALSE,
  // and the reason and `terminated_at` at NULL, as literals. Adding a column means keeping both
  // lists aligned.
  auto inserted = Db::execute(
      connection,
      "INSERT INTO conversations (name, tenant_id, shape, moderator, policy_kind, policy_callable, "
      "participants_json, observers_json, allowed_turn_types_json, terminate_on_json, turn_timeout_ms, "
      "cost_cap_usd, token_cap, allow_late_join, idempotency_required, participant_crash_policy, id_scheme, "
      "transcript_persist, publish_to_bus, cost_used_usd, tokens_used, turns_recorded, terminated, "
      "termination_reason, created_at, terminated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, "
      "$13, $14, $15, $16, $17, $18, $19, 0.0, 0, 0, FALSE, NULL, $20, NULL)",
      {request.name,
       request.tenant_id,
       d.shape,
       Db::nullable(d.moderator),
       d.policy_kind,
       Db::nullable(d.policy_callable),
       d.participants_json,
       d.observers_json,
       d.allowed_turn_types_json,
       d.terminate_on_json,
       d.turn_timeout_ms,
       Db::nullable(d.cost_cap_usd),
       Db::nullable(d.token_cap),
       Db::boolean(d.allow_late_join),
       Db::boolean(d.idempotency_required),
       d.participant_crash_policy,
       d.id_scheme,
       d.transcript_persist,
       Db::boolean(d.publish_to_bus),
       format_ts(created_at)});
  if (!inserted) {
    // Only a duplicate on the primary key is reported as Conflict, with the name and tenant as
    // details. Any other failure, including other constraints, goes through `Db::query_err`.
    if (inserted.error().is_duplicate_of({"conversations_pkey"})) {
      return std::unexpected(error::StorageError(error::StorageErrorCode::Conflict, "conversation already exists")
                                 .with_detail("name", request.name)
                                 .with_detail("tenant_id", request.tenant_id));
    }
    return std::unexpected(Db::query_err(inserted.error()));
  }
  // Built in `ConversationRecord`'s member order, mirroring the INSERT's literals: cost 0.0,
  // tokens 0, turns 0, not terminated, no reason, `created_at`, and no `terminated_at`.
  return conversations::ConversationRecord{request.name, request.tenant_id, request.data, 0.0,         0, 0,
                                           false,        std::nullopt,      created_at,   std::nullopt};
}

template <typename Db>
std::expected<std::optional<conversations::ConversationRecord>, error::StorageError> get_conversation_row(
    typename Db::Connection& connection, const std::string& tenant_id, const std::string& name) {
  return get_tenant_row<Db, conversations::ConversationRecord>(connection, select_conversations(), tenant_id, name,
                                                               row_to_conversation<typename Db::Row>);
}

template <typename Db>
std::expected<std::vector<conversations::ConversationRecord>, error::StorageError> list_conversation_rows(
    typename Db::Connection& connection, const std::optional<std::string>& tenant_id) {
  return list_tenant_rows<Db, conversations::ConversationRecord>(connection, select_conversations(), tenant_id,
                                                                 row_to_conversation<typename Db::Row>);
}

// Removes the room's records, then the room. A missing room fails the whole operation, so the
// caller's transaction leaves stray records of its name as they were.
template <typename Db>
std::expected<void, error::StorageError> delete_conversation_rows(typename Db::Connection& connection,
                                                                  const std::string& tenant_id,
                                                                  const std::string& name) {
  // The records are removed before the room. A failure here returns the statement's own error
  // before the room is touched.
  auto turns = Db::run_statement(
      connection, "DELETE FROM conversation_turns WHERE tenant_id = $1 AND conversation_name = $2", {tenant_id, name});
  if (!turns) {
    return turns;
  }
  return delete_tenant_row<Db>(connection, "DELETE FROM conversations WHERE tenant_id = $1 AND name = $2",
                               "conversation not found for delete", tenant_id, name);
}

// Totals replace the stored meters; a missing room changes nothing.
template <typename Db>
std::expected<void, error::StorageError> update_conversation_meter_row(
    typename Db::Connection& connection, const conversations::UpdateConversationMetersRequest& request) {
  // The values are absolute totals, not increments, so when two callers update the same room, the
  // one that runs last decides the stored meters.
  return Db::run_statement(
      connection,
      "UPDATE conversations SET cost_used_usd = $1, tokens_used = $2, turns_recorded = $3 "
      "WHERE tenant_id = $4 AND name = $5",
      {request.cost_used_usd, request.tokens_used, request.turns_recorded, request.tenant_id, request.name});
}

// No guard on the state: terminating again overwrites the reason and the time; a missing room
// changes nothing.
template <typename Db>
std::expected<void, error::StorageError> terminate_conversation_row(
    typename Db::Connection& connection, const conversations::TerminateConversationRequest& request) {
  // `terminated_at` comes from the request, not the clock, and is stored in the same text form as
  // `created_at`.
  return Db::run_statement(connection,
                           "UPDATE conversations SET terminated = TRUE, termination_reason = $1, terminated_at = $2 "
                           "WHERE tenant_id = $3 AND name = $4",
                           {request.reason, format_ts(request.terminated_at), request.tenant_id, request.name});
}

// Reads the room's highest sequence and inserts the next one, under the driver's room lock.
template <typename Db>
std::expected<conversations::ConversationTurnRecord, error::StorageError> insert_conversation_turn(
    typename Db::Connection& connection, const conversations::CreateConversationTurnRequest& request) {
  // The lock is taken before the highest sequence is read, so a concurrent append to the same room
  // cannot read the same maximum and reuse its number. A lock failure is returned unchanged.
  if (auto locked = Db::lock_room(connection, request.tenant_id, request.conversation_name); !locked) {
    return std::unexpected(std::move(locked).error());
  }
  // Reads the aliased column `next` from the single row the aggregate query returns.
  typename Db::template Decoder<std::int64_t> read_next = [](const typename Db::Row& row) {
    return column_value(row.int64("next"));
  };
  // COALESCE makes an empty room yield 1: MAX is NULL, so 0 + 1 = 1. A room holding turns 1 to 4
  // yields 5.
  auto next = Db::template select_optional_row<std::int64_t>(
      connection,
      "SELECT COALESCE(MAX(sequence), 0) + 1 AS next FROM conversation_turns "
      "WHERE tenant_id = $1 AND conversation_name = $2",
      {request.tenant_id, request.conversation_name}, read_next);
  if (!next) {
    return std::unexpected(std::move(next).error());
  }
  // Uses 1 if no row came back, the same number an empty room gets from the query.
  const std::int64_t sequence = next->value_or(1);
  auto inserted = Db::execute(
      connection,
      "INSERT INTO conversation_turns (turn_id, tenant_id, conversation_name, sequence, event_kind, sender, "
      "addressees_json, turn_type, in_reply_to, text, payload_json, tokens_used, cost_usd, idempotency_key, "
      "lifecycle_kind, lifecycle_payload_json, emitted_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17)",
      {request.turn_id, request.tenant_id, request.conversation_name, sequence, request.event_kind, request.sender,
       request.addressees_json, request.turn_type, Db::nullable(request.in_reply_to), request.text,
       Db::nullable(request.payload_json), Db::nullable(request.tokens_used), Db::nullable(request.cost_usd),
       request.idempotency_key, Db::nullable(request.lifecycle_kind), Db::nullable(request.lifecycle_payload_json),
       format_ts(request.emitted_at)});
  if (!inserted) {
    // A duplicate on either the primary key or the idempotency index is reported as Conflict. The
    // details always name `turn_id`, whichever of the two constraints clashed.
    if (inserted.error().is_duplicate_of({"conversation_turns_pkey", "idx_conversation_turns_idempotency"})) {
      return std::unexpected(error::StorageError(error::StorageErrorCode::Conflict, "conversation turn already exists")
                                 .with_detail("tenant_id", request.tenant_id)
                                 .with_detail("conversation_name", request.conversation_name)
                                 .with_detail("turn_id", request.turn_id));
    }
    return std::unexpected(Db::query_err(inserted.error()));
  }
  // Echoes the request with the computed sequence added. `emitted_at` is the request's own time,
  // not a clock reading.
  return conversations::ConversationTurnRecord{request.turn_id,           request.tenant_id,
                                               request.conversation_name, sequence,
                                               request.event_kind,        request.sender,
                                               request.addressees_json,   request.turn_type,
                                               request.in_reply_to,       request.text,
                                               request.payload_json,      request.tokens_used,
                                               request.cost_usd,          request.idempotency_key,
                                               request.lifecycle_kind,    request.lifecycle_payload_json,
                                               request.emitted_at};
}

template <typename Db>
std::expected<std::optional<conversations::ConversationTurnRecord>, error::StorageError> get_conversation_turn_row(
    typename Db::Connection& connection, const std::string& tenant_id, const std::string& conversation_name,
    const std::string& turn_id) {
  // The turn id is matched only within the given tenant and room, so the same id in another room
  // is not found here.
  return Db::template select_optional_row<conversations::ConversationTurnRecord>(
      connection, select_conversation_turns("AND turn_id = $3"), {tenant_id, conversation_name, turn_id},
      row_to_conversation_turn<typename Db::Row>);
}

// The bound is exclusive: the record numbered `after_sequence` is not returned.
template <typename Db>
std::expected<std::vector<conversations::ConversationTurnRecord>, error::StorageError> list_conversation_turn_rows(
    typename Db::Connection& connection, const std::string& tenant_id, const std::string& conversation_name,
    std::optional<std::int64_t> after_sequence) {
  using Record = conversations::ConversationTurnRecord;
  // Example: with turns 1 to 5 stored, `after_sequence` 3 returns turns 4 and 5, and 0 returns all
  // five. Both branches order by sequence, so records come back in append order.
  if (after_sequence) {
    return Db::template select_rows<Record>(
        connection, select_conversation_turns("AND sequence > $3 ORDER BY sequence ASC"),
        {tenant_id, conversation_name, *after_sequence}, row_to_conversation_turn<typename Db::Row>);
  }
  // With no bound, every record of the room is returned, with the two room values as the only
  // bound values.
  return Db::template select_rows<Record>(connection, select_conversation_turns("ORDER BY sequence ASC"),
                                          {tenant_id, conversation_name}, row_to_conversation_turn<typename Db::Row>);
}

template <typename Db>
std::expected<std::optional<conversations::ConversationTurnRecord>, error::StorageError> find_conversation_turn_row(
    typename Db::Connection& connection, const std::string& tenant_id, const std::string& conversation_name,
    const std::string& idempotency_key) {
  // Looks up a turn by its idempotency key within the room, so a caller can return the stored turn
  // instead of appending a repeat.
  return Db::template select_optional_row<conversations::ConversationTurnRecord>(
      connection, select_conversation_turns("AND idempotency_key = $3"),
      {tenant_id, conversation_name, idempotency_key}, row_to_conversation_turn<typename Db::Row>);
}

}  // namespace agent_storage::sql
