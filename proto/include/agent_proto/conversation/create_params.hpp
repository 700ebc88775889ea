#pragma once

// Reading the parameters of a "conversation.create" request into the room's `ConversationConfig`,
// and the small readers it is made of, which other conversation requests share. Everything here
// is a pure function over a JSON value: no room is created, nothing is stored, no clock is read.
// What the service does afterwards (completing the configuration from the shape's defaults,
// refusing configurations that contradict the shape, installing and storing the room) is not here.
//
// Every error is a FrameworkError that is not retryable and carries no details: the readers of
// the request as a whole answer PROTO_MALFORMED_MESSAGE, the readers of configuration fields
// CONVERSATION_CONFIG_INVALID.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_proto/types/conversation_config.hpp"
#include "agent_proto/types/conversation_policy.hpp"
#include "agent_proto/types/conversation_values.hpp"
#include "agent_proto/types/termination_criteria.hpp"

namespace agent_proto::conversation {

// `params` itself when it is a JSON object. Error PROTO_MALFORMED_MESSAGE "{method} requires a
// JSON object payload" otherwise. The pointer lives as long as `params`.
[[nodiscard]] std::expected<const Json*, FrameworkError> expect_object(const Json& params, std::string_view method);

// The text under `key` of the object `params`, with the Unicode white space around it removed.
// Error PROTO_MALFORMED_MESSAGE "{method} requires a non-empty '{key}' string" when the key is
// absent, its value is not a text, or the text is blank.
[[nodiscard]] std::expected<std::string, FrameworkError> expect_string(const Json& params, std::string_view key,
                                                                       std::string_view method);

// The text elements of the array under `key`, in order; other elements are skipped. The empty
// list when the key is absent or holds something else. Never fails.
[[nodiscard]] std::vector<std::string> string_array(const Json& params, std::string_view key);

// A shape text: "decision", "brainstorm", "status-sync" or "status_sync", "freeform", "custom".
// Error CONVERSATION_CONFIG_INVALID "shape '{}' is not one of decision / brainstorm / status-sync
// / freeform / custom" for any other text.
[[nodiscard]] std::expected<ConversationShape, FrameworkError> parse_shape(std::string_view text);

// A policy given as `value` (a null pointer when the key is absent). Absent or JSON null gives no
// policy. A text names round-robin, least-active, address-by-name or free-for-all, with hyphens or
// underscores. An object whose "kind" is "custom" is the custom policy named by its "name" text
// ("default" when "name" is not a text); another "kind" text is read as a policy text. Errors,
// CONVERSATION_CONFIG_INVALID: "policy '{}' is not one of round-robin / least-active /
// address-by-name / free-for-all" for another text ("custom" included), "policy object requires
// 'kind'" for an object without a text "kind", "policy must be a string or {kind, name?} object"
// for any other JSON value.
[[nodiscard]] std::expected<std::optional<ConversationPolicy>, FrameworkError> parse_policy(const Json* value);

// The allowed turn types given as `value` (a null pointer when the key is absent, which gives the
// empty list): an array of turn-type texts, in array order, duplicates kept. Errors,
// CONVERSATION_CONFIG_INVALID, at the first bad element: "allowed_turn_types must be a list of
// strings" for anything but an array (JSON null included), "allowed_turn_types entries must be
// strings" for an element that is not a text, "turn type '{}' is not one of speak / address /
// reply / pushback / agree / pass" for an unknown text.
[[nodiscard]] std::expected<std::vector<TurnType>, FrameworkError> parse_allowed_turn_types(const Json* value);

// The closing criteria given as `value` (a null pointer when the key is absent). Absent or JSON
// null gives criteria with nothing set; anything else is read as a `TerminationCriteria`. Error
// CONVERSATION_CONFIG_INVALID "terminate_on schema mismatch: {}" with the record reader's message.
[[nodiscard]] std::expected<TerminationCriteria, FrameworkError> parse_terminate_on(const Json* value);

// "auto_pass", "wait" or "terminate". Error CONVERSATION_CONFIG_INVALID
// "participant_crash_policy '{}' is not one of auto_pass / wait / terminate" otherwise.
[[nodiscard]] std::expected<ParticipantCrashPolicy, FrameworkError> parse_crash_policy(std::string_view text);

// "memory" or "db". Error CONVERSATION_CONFIG_INVALID "transcript_persist '{}' is not one of
// memory / db" otherwise.
[[nodiscard]] std::expected<ConversationPersist, FrameworkError> parse_persist(std::string_view text);

// "ulid" or "uuid". Error CONVERSATION_CONFIG_INVALID "id_scheme '{}' is not one of ulid / uuid"
// otherwise.
[[nodiscard]] std::expected<IdScheme, FrameworkError> parse_id_scheme(std::string_view text);

// The configuration that the parameters of "conversation.create" ask for, created at `now`.
// Read in this order, the first failure ending the read: the parameters must be an object; "name"
// (expect_string); "tenant_id" (a text as given, else "default"); "participants" (string_array,
// error CONVERSATION_CONFIG_INVALID "conversation.create requires 'participants' (non-empty
// list)" when empty); "observers"; "shape" (a text, else "freeform"); "moderator" (a text, else
// none); "policy"; "allowed_turn_types"; "terminate_on"; "turn_timeout_ms" (a non-negative
// integer, else 90000); "allow_late_join" (a boolean, else true); "idempotency_required" (else
// false); "participant_crash_policy" (a text, else "auto_pass"); "id_scheme" (else "ulid");
// "transcript_persist" (else "memory"); "publish_to_bus" (else false). Without a policy the room
// takes its shape's default, free-for-all for the custom shape. `created_at` is `now` in RFC 3339
// with "+00:00" and a fraction only when not zero. Keys not named are ignored. The allowed turn
// types and criteria are as given: completing them from the shape is the room creation's.
[[nodiscard]] std::expected<ConversationConfig, FrameworkError> read_create_params(const Json& params,
                                                                                    time::Timestamp now);

}  // namespace agent_proto::conversation
