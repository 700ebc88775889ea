/*
 * Builds the storage requests for a room: a turn row, a lifecycle row, a meters update and a
 * termination record. Each builder only copies and encodes fields; none writes to the store. Turn
 * and lifecycle rows share one request type and are told apart by event_kind. That kind text,
 * together with lifecycle_kind and sender, is what the stored-room replay reads back.
 */
#include "conversation/stored_rows.hpp"

#include <utility>

#include "agent_proto/encoding/unit_enum.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "conversation/column_values.hpp"

namespace agent_runtime::conversation {

using agent_storage::conversations::CreateConversationTurnRequest;

CreateConversationTurnRequest turn_row(const Room& room, const agent_proto::TurnRecord& turn,
                                       agent_proto::time::Timestamp emitted_at) {
  CreateConversationTurnRequest row;
  row.turn_id = turn.turn_id;
  // Tenant and name come from the room's config, not from the turn's conversation_id.
  row.tenant_id = room.config.tenant_id;
  row.conversation_name = room.config.name;
  // Readers of these rows use the texts "turn" and "lifecycle" to tell recorded turns from
  // membership events.
  row.event_kind = "turn";
  row.sender = turn.sender;
  row.addressees_json = json_text_or(turn.addressees, "[]");
  row.turn_type = std::string(agent_proto::encoding::text_of(turn.turn_type));
  row.in_reply_to = turn.in_reply_to;
  row.text = turn.text;
  if (turn.payload) row.payload_json = agent_proto::json::dump(*turn.payload);
  if (turn.tokens_used) row.tokens_used = saturated_column(*turn.tokens_used);
  row.cost_usd = turn.cost_usd;
  row.idempotency_key = turn.idempotency_key;
  row.emitted_at = emitted_at;
  return row;
}

CreateConversationTurnRequest lifecycle_row(std::string row_id, std::string_view tenant_id, std::string_view name,
                                            std::string_view kind, const agent_proto::Json& payload,
                                            agent_proto::time::Timestamp emitted_at) {
  CreateConversationTurnRequest row;
  row.turn_id = std::move(row_id);
  row.tenant_id = std::string(tenant_id);
  row.conversation_name = std::string(name);
  row.event_kind = "lifecycle";
  // A payload that is not an object, or whose "worker" is not a string, leaves sender empty. The
  // membership replay skips such rows.
  if (payload.is_object()) {
    const auto worker = payload.find("worker");
    if (worker != payload.end() && worker->is_string()) row.sender = worker->get<std::string>();
  }
  row.addressees_json = "[]";
  row.turn_type = std::string(kind);
  // The JSON is dumped once, copied into the payload column and then moved into the lifecycle
  // payload. Reversing those two steps would leave the payload column empty.
  std::string text = agent_proto::json::dump(payload);
  row.payload_json = text;
  row.lifecycle_kind = std::string(kind);
  row.lifecycle_payload_json = std::move(text);
  row.emitted_at = emitted_at;
  return row;
}

agent_storage::conversations::UpdateConversationMetersRequest meters_row(const Room& room) {
  agent_storage::conversations::UpdateConversationMetersRequest row;
  row.tenant_id = room.config.tenant_id;
  row.name = room.config.name;
  row.cost_used_usd = room.cost_usd;
  row.tokens_used = saturated_column(room.tokens_used);
  // Counts above the signed column's range are pinned rather than wrapped.
  row.turns_recorded = saturated_column(room.turns_recorded);
  return row;
}

agent_storage::conversations::TerminateConversationRequest termination_row(const Room& room) {
  agent_storage::conversations::TerminateConversationRequest row;
  row.tenant_id = room.config.tenant_id;
  row.name = room.config.name;
  if (room.termination_reason) row.reason = std::string(agent_proto::encoding::text_of(*room.termination_reason));
  // Expects a terminated room. Without a recorded time, a default-constructed Timestamp is
  // written, and without a reason the reason field stays unset.
  row.terminated_at = room.terminated_at.value_or(agent_proto::time::Timestamp{});
  return row;
}

}  // namespace agent_runtime::conversation
