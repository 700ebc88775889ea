#pragma once

// The stored form of a conversation room's configuration: the columns of the database's
// conversation row (`ConversationData`), written when a room kept in the database is created and
// read back when it is resumed. Writing never fails; reading never fails either: a column that
// does not read falls back to a fixed value, so a room whose row was written by another version,
// or changed by hand, still comes back with everything that does read. The room's name, tenant
// and creation time live beside these columns in the row and are passed in on reading.
//
// Counts that the configuration holds as unsigned 64-bit values go into the store's signed
// columns saturated at 2^63 - 1, never wrapped to a negative value.

#include <string_view>

#include "agent_proto/time/timestamp.hpp"
#include "agent_proto/types/conversation_config.hpp"
#include "agent_proto/types/conversation_values.hpp"
#include "agent_storage/conversations.hpp"

namespace agent_runtime::conversation {

// serialise_data()
//
// The columns of `config`:
//   shape                     the shape's CamelCase name in lower case ("statussync");
//   moderator                 as configured;
//   policy_kind               "round-robin", "least-active", "address-by-name", "free-for-all" or
//                             "custom"; policy_callable the custom policy's name, else none;
//   participants_json, observers_json, allowed_turn_types_json
//                             compact JSON arrays of texts (the turn types' texts);
//   terminate_on_json         the criteria as a compact JSON object, criteria not set left out;
//   turn_timeout_ms           as configured, at most 2^63 - 1;
//   cost_cap_usd, token_cap   the criteria's cost cap and token cap (at most 2^63 - 1), or none;
//   participant_crash_policy, id_scheme, transcript_persist
//                             their texts; the three flags as configured.
// A list or the criteria whose text would not keep every byte of its texts (not UTF-8) is
// stored as "[]" or "{}" instead. Pure; never fails.
[[nodiscard]] agent_storage::conversations::ConversationData serialise_data(const agent_proto::ConversationConfig& config);

// config_from_data()
//
// The configuration stored as `data` for the room `name` of `tenant_id`, created at
// `created_at` (written as RFC 3339 with "+00:00" and a fraction only when not zero). Each column
// that does not read takes its fallback:
//   participants_json, observers_json   a JSON array of texts, else the empty list;
//   allowed_turn_types_json             a JSON array of texts, each read by `parse_turn_type`;
//                                       else an array of turn types; else the empty list;
//   terminate_on_json                   one criteria value and nothing but white space after
//                                       it, else criteria with nothing set;
//   shape      "decision", "brainstorm", "freeform"; "statussync", "status-sync" or
//              "status_sync" as status-sync; anything else custom;
//   policy_kind  "round-robin", "least-active", "address-by-name"; "custom" as the custom policy
//              named by policy_callable ("default" when none); anything else free-for-all;
//   participant_crash_policy  "wait", "terminate", anything else auto_pass;
//   id_scheme  "uuid", anything else ulid;
//   transcript_persist  "memory", anything else db;
//   turn_timeout_ms  as stored; a negative value reads as 0.
// The moderator and the three flags are copied; cost_cap_usd and token_cap are not read (the
// criteria come from terminate_on_json). Pure; never fails.
[[nodiscard]] agent_proto::ConversationConfig config_from_data(std::string_view name, std::string_view tenant_id,
                                                               const agent_storage::conversations::ConversationData& data,
                                                               agent_proto::time::Timestamp created_at);

// parse_turn_type()
//
// The turn type whose text is `text` ("speak", "address", "reply", "pushback", "agree",
// "pass"); speak for any other text. Pure; never fails.
[[nodiscard]] agent_proto::TurnType parse_turn_type(std::string_view text);

}  // namespace agent_runtime::conversation
