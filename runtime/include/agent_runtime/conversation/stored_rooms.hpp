#pragma once

// How a room kept in the database comes back after a restart: its stored turn rows read back as
// turns, its stored termination reason as a reason, and its idempotency index rebuilt from its
// turns. Pure functions that never fail: a stored value that does not read falls back as each
// says, so a row written by another version, or changed by hand, still comes back.

#include <optional>
#include <string_view>
#include <vector>

#include "agent_proto/types/termination_reason.hpp"
#include "agent_proto/types/turn_record.hpp"
#include "agent_runtime/conversation/idempotency_index.hpp"
#include "agent_storage/conversations.hpp"

namespace agent_runtime::conversation {

// row_to_turn()
//
// The turn a stored turn row holds: conversation id by `ConversationManager::conversation_id`;
// addressees from a JSON array of texts, else none; turn type by `parse_turn_type` (speak for an
// unknown text); the payload parsed, absent when the row has none or it does not parse;
// `final_pass` for a pass whose payload is an object whose "final" is true (never for another
// turn type, which recording never makes final); a stored token count below 0 reads as none;
// `emitted_at` as RFC 3339 with "+00:00" and a fraction only when not zero.
[[nodiscard]] agent_proto::TurnRecord row_to_turn(const agent_storage::conversations::ConversationTurnRecord& row);

// parse_reason()
//
// The reason whose text is `text` exactly ("turn_cap", ..., "quorum_terminate"); none for any
// other text.
[[nodiscard]] std::optional<agent_proto::TerminationReason> parse_reason(std::string_view text);

// replay_idempotency_index()
//
// The index of `transcript`: each non-empty key mapped to the id of the turn that carries it, a
// later turn's id replacing an earlier one's.
[[nodiscard]] IdempotencyIndex replay_idempotency_index(const std::vector<agent_proto::TurnRecord>& transcript);

}  // namespace agent_runtime::conversation
