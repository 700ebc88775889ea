// Conversation rooms and their turns in SQLite: creating a room, appending a turn with the
// room's next sequence number inside one transaction, and listing a room's records.

#include <boost/asio/awaitable.hpp>

#include "sql/timestamps.hpp"
#include "sqlite/rows.hpp"
#include "sqlite/sqlite_storage.hpp"

namespace agent_storage::sqlite {

namespace {

using conversations::ConversationRecord;
using conversations::ConversationTurnRecord;
using conversations::CreateConversationRequest;
using conversations::CreateConversationTurnRequest;

Value optional_value(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(std::monostate{});
}
Value optional_value(const std::optional<std::int64_t>& number) {
  return number ? Value(*number) : Value(std::monostate{});
}
Value optional_value(const std::optional<double>& number) {
  return number ? Value(*number) : Value(std::monostate{});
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
      {request.name, request.tenant_id, d.shape, optional_value(d.moderator), d.policy_kind,
       optional_value(d.policy_callable), d.participants_json, d.observers_json, d.allowed_turn_types_json,
       d.terminate_on_json, d.turn_timeout_ms, optional_value(d.cost_cap_usd), optional_value(d.token_cap),
       std::int64_t{d.allow_late_join ? 1 : 0}, std::int64_t{d.idempotency_required ? 1 : 0},
       d.participant_crash_policy, d.id_scheme, d.transcript_persist, std::int64_t{d.publish_to_bus ? 1 : 0},
       sql::format_ts(created_at)});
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

std::expected<ConversationTurnRecord, StorageError> insert_turn(Connection& connection,
                                                                const CreateConversationTurnRequest& request) {
  const auto conflict = [&] {
    return StorageError(StorageErrorCode::Conflict, "conversation turn already exists")
        .with_detail("tenant_id", request.tenant_id)
        .with_detail("conversation_name", request.conversation_name)
        .with_detail("turn_id", request.turn_id);
  };
  // The highest sequence is read and used inside one transaction, so two inserts into one room
  // never take the same number.
  auto transaction = Transaction::begin(connection);
  if (!transaction) {
    return std::unexpected(query_err(transaction.error()));
  }
  auto next = connection.prepare(
      "SELECT COALESCE(MAX(sequence), 0) + 1 AS next FROM conversation_turns "
      "WHERE tenant_id = ? AND conversation_name = ?");
  if (!next) {
    return std::unexpected(query_err(next.error()));
  }
  if (auto bound = next->bind({request.tenant_id, request.conversation_name}); !bound) {
    return std::unexpected(query_err(bound.error()));
  }
  auto row = next->step();
  if (!row || !*row) {
    return std::unexpected(query_err(row ? DriverError{DriverError::Kind::database, "sqlite", 0, {}, {},
                                                       "no row returned by the sequence query"}
                                         : row.error()));
  }
  auto sequence = next->int64("next");
  if (!sequence) {
    return std::unexpected(query_err(sequence.error()));
  }
  auto inserted = connection.execute(
      "INSERT INTO conversation_turns (turn_id, tenant_id, conversation_name, sequence, event_kind, sender, "
      "addressees_json, turn_type, in_reply_to, text, payload_json, tokens_used, cost_usd, idempotency_key, "
      "lifecycle_kind, lifecycle_payload_json, emitted_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {request.turn_id, request.tenant_id, request.conversation_name, *sequence, request.event_kind, request.sender,
       request.addressees_json, request.turn_type, optional_value(request.in_reply_to), request.text,
       optional_value(request.payload_json), optional_value(request.tokens_used), optional_value(request.cost_usd),
       request.idempotency_key, optional_value(request.lifecycle_kind),
       optional_value(request.lifecycle_payload_json), sql::format_ts(request.emitted_at)});
  if (!inserted) {
    return std::unexpected(inserted.error().is_unique_violation() ? conflict() : query_err(inserted.error()));
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(query_err(committed.error()));
  }
  return ConversationTurnRecord{request.turn_id,
                                request.tenant_id,
                                request.conversation_name,
                                *sequence,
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

std::expected<ConversationTurnRecord, StorageError> row_to_turn(const Statement& row) {
  ConversationTurnRecord turn;
  const auto read_text = [&](std::string_view column, std::string& out) -> std::expected<void, StorageError> {
    auto value = row.text(column);
    if (!value) {
      return std::unexpected(query_err(value.error()));
    }
    out = std::move(*value);
    return {};
  };
  const auto read_optional = [&](std::string_view column,
                                 std::optional<std::string>& out) -> std::expected<void, StorageError> {
    auto value = row.optional_text(column);
    if (!value) {
      return std::unexpected(query_err(value.error()));
    }
    out = std::move(*value);
    return {};
  };
  std::string emitted_text;
  for (auto [column, out] : {std::pair<std::string_view, std::string*>{"turn_id", &turn.turn_id},
                             {"tenant_id", &turn.tenant_id},
                             {"conversation_name", &turn.conversation_name},
                             {"event_kind", &turn.event_kind},
                             {"sender", &turn.sender},
                             {"addressees_json", &turn.addressees_json},
                             {"turn_type", &turn.turn_type},
                             {"text", &turn.text},
                             {"idempotency_key", &turn.idempotency_key},
                             {"emitted_at", &emitted_text}}) {
    if (auto read = read_text(column, *out); !read) {
      return std::unexpected(std::move(read).error());
    }
  }
  for (auto [column, out] : {std::pair<std::string_view, std::optional<std::string>*>{"in_reply_to", &turn.in_reply_to},
                             {"payload_json", &turn.payload_json},
                             {"lifecycle_kind", &turn.lifecycle_kind},
                             {"lifecycle_payload_json", &turn.lifecycle_payload_json}}) {
    if (auto read = read_optional(column, *out); !read) {
      return std::unexpected(std::move(read).error());
    }
  }
  auto sequence = row.int64("sequence");
  auto tokens_used = row.optional_int64("tokens_used");
  auto cost_usd = row.optional_real("cost_usd");
  if (!sequence || !tokens_used || !cost_usd) {
    return std::unexpected(query_err(!sequence ? sequence.error() : !tokens_used ? tokens_used.error()
                                                                                 : cost_usd.error()));
  }
  turn.sequence = *sequence;
  turn.tokens_used = *tokens_used;
  turn.cost_usd = *cost_usd;
  auto emitted_at = sql::parse_ts(emitted_text);
  if (!emitted_at) {
    return std::unexpected(std::move(emitted_at).error());
  }
  turn.emitted_at = *emitted_at;
  return turn;
}

std::expected<std::vector<ConversationTurnRecord>, StorageError> select_turns(
    Connection& connection, const std::string& tenant_id, const std::string& conversation_name,
    std::optional<std::int64_t> after_sequence) {
  std::string sql =
      "SELECT turn_id, tenant_id, conversation_name, sequence, event_kind, sender, addressees_json, turn_type, "
      "in_reply_to, text, payload_json, tokens_used, cost_usd, idempotency_key, lifecycle_kind, "
      "lifecycle_payload_json, emitted_at FROM conversation_turns WHERE tenant_id = ? AND conversation_name = ?";
  std::vector<Value> values = {tenant_id, conversation_name};
  if (after_sequence) {
    sql += " AND sequence > ?";
    values.emplace_back(*after_sequence);
  }
  sql += " ORDER BY sequence ASC";
  return select_rows<ConversationTurnRecord>(connection, sql, values, row_to_turn);
}

}  // namespace

StorageResult<ConversationRecord> SqliteStorage::create_conversation(CreateConversationRequest request) {
  std::function<std::expected<ConversationRecord, StorageError>(Connection&)> body =
      [request = std::move(request)](Connection& connection) { return insert_conversation(connection, request); };
  co_return co_await run<ConversationRecord>(std::move(body));
}

StorageResult<ConversationTurnRecord> SqliteStorage::create_conversation_turn(CreateConversationTurnRequest request) {
  std::function<std::expected<ConversationTurnRecord, StorageError>(Connection&)> body =
      [request = std::move(request)](Connection& connection) { return insert_turn(connection, request); };
  co_return co_await run<ConversationTurnRecord>(std::move(body));
}

StorageResult<std::vector<ConversationTurnRecord>> SqliteStorage::list_conversation_turns(
    std::string tenant_id, std::string conversation_name, std::optional<std::int64_t> after_sequence) {
  std::function<std::expected<std::vector<ConversationTurnRecord>, StorageError>(Connection&)> body =
      [tenant_id = std::move(tenant_id), conversation_name = std::move(conversation_name),
       after_sequence](Connection& connection) {
        return select_turns(connection, tenant_id, conversation_name, after_sequence);
      };
  co_return co_await run<std::vector<ConversationTurnRecord>>(std::move(body));
}

}  // namespace agent_storage::sqlite
