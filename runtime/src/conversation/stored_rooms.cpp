/*
 * Rebuilds runtime state from stored conversation rows. row_to_turn turns one stored turn row back
 * into a TurnRecord, tolerating undecodable columns by leaving those fields unset. parse_reason
 * reads a stored termination reason. replay_idempotency_index rebuilds the index of idempotency
 * keys from a transcript already rebuilt.
 */
#include "agent_runtime/conversation/stored_rooms.hpp"

#include <string>
#include <utility>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_runtime/conversation/conversation_manager.hpp"
#include "agent_runtime/conversation/stored_config.hpp"

namespace agent_runtime::conversation {

agent_proto::TurnRecord row_to_turn(const agent_storage::conversations::ConversationTurnRecord& row) {
  agent_proto::TurnRecord turn;
  turn.turn_id = row.turn_id;
  // The conversation id is derived from the tenant and name columns rather than stored.
  turn.conversation_id = ConversationManager::conversation_id(row.tenant_id, row.conversation_name);
  turn.sender = row.sender;
  auto addressees = agent_proto::encoding::from_text<std::vector<std::string>>(row.addressees_json);
  // Addressees that fail to decode leave the list as the record's default, and a payload that
  // fails to parse is left absent. Neither failure drops the turn.
  if (addressees) turn.addressees = std::move(*addressees);
  turn.turn_type = parse_turn_type(row.turn_type);
  turn.in_reply_to = row.in_reply_to;
  turn.text = row.text;
  if (row.payload_json) {
    auto payload = agent_proto::json::parse(*row.payload_json);
    if (payload) turn.payload = std::move(*payload);
  }
  // A negative stored count is dropped rather than cast into a huge unsigned one.
  if (row.tokens_used && *row.tokens_used >= 0) turn.tokens_used = static_cast<std::uint64_t>(*row.tokens_used);
  turn.cost_usd = row.cost_usd;
  turn.idempotency_key = row.idempotency_key;
  // Only a pass is final, as when it was recorded: a speech act's own payload may say "final".
  if (turn.turn_type == agent_proto::TurnType::pass && turn.payload && turn.payload->is_object()) {
    const auto final = turn.payload->find("final");
    // Only a JSON boolean true marks the pass final. A string "true" or the number 1 does not.
    turn.final_pass = final != turn.payload->end() && final->is_boolean() && final->get<bool>();
  }
  turn.emitted_at = agent_proto::time::format_rfc3339(row.emitted_at, agent_proto::time::Fraction::when_nonzero,
                                                      agent_proto::time::UtcMark::plus_zero);
  return turn;
}

std::optional<agent_proto::TerminationReason> parse_reason(std::string_view text) {
  // Gives nullopt for text naming no known reason.
  return agent_proto::encoding::enum_from_text<agent_proto::TerminationReason>(text);
}

// Walks the turns in order and skips empty keys. What a repeated key does is left to
// IdempotencyIndex::record.
IdempotencyIndex replay_idempotency_index(const std::vector<agent_proto::TurnRecord>& transcript) {
  IdempotencyIndex index;
  for (const auto& turn : transcript) {
    if (!turn.idempotency_key.empty()) index.record(turn.idempotency_key, turn.turn_id);
  }
  return index;
}

}  // namespace agent_runtime::conversation
