/*
 * Converts a room's configuration to and from the text and number columns the store keeps for it.
 * serialise_data writes each setting as text, compact JSON or a saturated integer;
 * config_from_data reads them back leniently, so that every column that fails to decode falls back
 * to an empty list, a default value or a default enum on its own. Reading never fails. An unknown
 * or damaged column therefore yields a room with default behaviour for that setting rather than an
 * error. parse_turn_type is the shared reader for turn-type text, used here and when stored turn
 * rows are rebuilt.
 */
#include "agent_runtime/conversation/stored_config.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/text/case.hpp"
#include "conversation/column_values.hpp"

namespace agent_runtime::conversation {
namespace {

using agent_proto::ConversationConfig;
using agent_proto::ConversationPersist;
using agent_proto::ConversationPolicy;
using agent_proto::ConversationShape;
using agent_proto::IdScheme;
using agent_proto::ParticipantCrashPolicy;
using agent_proto::TerminationCriteria;
using agent_proto::TurnType;
using agent_storage::conversations::ConversationData;

// A column that does not decode as a list of strings gives an empty list, so a damaged
// participants column resumes a room with no one listed.
std::vector<std::string> text_list_or_empty(const std::string& stored) {
  auto list = agent_proto::encoding::from_text<std::vector<std::string>>(stored);
  return list ? std::move(*list) : std::vector<std::string>();
}

// Tries the list as texts first, each read by parse_turn_type so that an unknown name becomes
// speak. Only when that fails is it decoded as a list of TurnType values directly, and then as an
// empty list.
std::vector<TurnType> turn_types_or_empty(const std::string& stored) {
  if (auto texts = agent_proto::encoding::from_text<std::vector<std::string>>(stored)) {
    std::vector<TurnType> turn_types;
    turn_types.reserve(texts->size());
    for (const auto& text : *texts) turn_types.push_back(parse_turn_type(text));
    return turn_types;
  }
  auto turn_types = agent_proto::encoding::from_text<std::vector<TurnType>>(stored);
  return turn_types ? std::move(*turn_types) : std::vector<TurnType>();
}

// The three spellings of status sync all read back to the same shape. Any other text, known or
// not, reads as custom.
ConversationShape shape_of(std::string_view stored) {
  if (stored == "decision") return ConversationShape::decision;
  if (stored == "brainstorm") return ConversationShape::brainstorm;
  if (stored == "freeform") return ConversationShape::freeform;
  if (stored == "statussync" || stored == "status-sync" || stored == "status_sync") {
    return ConversationShape::status_sync;
  }
  return ConversationShape::custom;
}

// An unknown kind reads as free-for-all. A custom policy with no stored callable gets the name
// "default".
ConversationPolicy policy_of(std::string_view kind, const std::optional<std::string>& callable) {
  if (kind == "round-robin") return ConversationPolicy::RoundRobin{};
  if (kind == "least-active") return ConversationPolicy::LeastActive{};
  if (kind == "address-by-name") return ConversationPolicy::AddressByName{};
  if (kind == "custom") return ConversationPolicy::Custom{callable.value_or("default")};
  return ConversationPolicy::FreeForAll{};
}

// Any text other than wait or terminate, including an empty one, reads as auto_pass.
ParticipantCrashPolicy crash_policy_of(std::string_view stored) {
  if (stored == "wait") return ParticipantCrashPolicy::wait;
  if (stored == "terminate") return ParticipantCrashPolicy::terminate;
  return ParticipantCrashPolicy::auto_pass;
}

}  // namespace

ConversationData serialise_data(const ConversationConfig& config) {
  ConversationData data;
  data.shape = agent_proto::text::lower_ascii(agent_proto::encoding::camel_case_name(config.shape));
  data.moderator = config.moderator;
  // Looks the kind's text up by the variant's index, so it relies on the texts table listing the
  // alternatives in the variant's order.
  data.policy_kind = std::string(agent_proto::encoding::Tagged<ConversationPolicy>::texts[config.policy.index()]);
  if (const auto* custom = std::get_if<ConversationPolicy::Custom>(&config.policy)) data.policy_callable = custom->name;
  data.participants_json = json_text_or(config.participants, "[]");
  data.observers_json = json_text_or(config.observers, "[]");
  data.allowed_turn_types_json = json_text_or(config.allowed_turn_types, "[]");
  data.terminate_on_json = json_text_or(config.terminate_on, "{}");
  // Unsigned values are pinned to the signed column's range (2^63 - 1) instead of wrapping
  // negative. The cost and token caps are also written to their own columns, beside the full
  // criteria JSON.
  data.turn_timeout_ms = saturated_column(config.turn_timeout_ms);
  data.cost_cap_usd = config.terminate_on.cost_cap_usd;
  if (config.terminate_on.token_cap) data.token_cap = saturated_column(*config.terminate_on.token_cap);
  data.allow_late_join = config.allow_late_join;
  data.idempotency_required = config.idempotency_required;
  data.participant_crash_policy = std::string(agent_proto::encoding::text_of(config.participant_crash_policy));
  data.id_scheme = std::string(agent_proto::encoding::text_of(config.id_scheme));
  data.transcript_persist = std::string(agent_proto::encoding::text_of(config.transcript_persist));
  data.publish_to_bus = config.publish_to_bus;
  return data;
}

ConversationConfig config_from_data(std::string_view name, std::string_view tenant_id, const ConversationData& data,
                                    agent_proto::time::Timestamp created_at) {
  ConversationConfig config;
  config.name = std::string(name);
  config.tenant_id = std::string(tenant_id);
  config.participants = text_list_or_empty(data.participants_json);
  config.observers = text_list_or_empty(data.observers_json);
  config.allowed_turn_types = turn_types_or_empty(data.allowed_turn_types_json);
  // Unreadable criteria JSON gives default-constructed criteria for the whole set, not field by
  // field.
  auto criteria = agent_proto::encoding::from_text<TerminationCriteria>(data.terminate_on_json);
  config.terminate_on = criteria ? std::move(*criteria) : TerminationCriteria{};
  config.shape = shape_of(data.shape);
  config.policy = policy_of(data.policy_kind, data.policy_callable);
  config.participant_crash_policy = crash_policy_of(data.participant_crash_policy);
  // Only the exact texts "uuid" and "memory" select those options. Anything else, including an
  // empty column, reads as ulid and db.
  config.id_scheme = data.id_scheme == "uuid" ? IdScheme::uuid : IdScheme::ulid;
  config.transcript_persist = data.transcript_persist == "memory" ? ConversationPersist::memory : ConversationPersist::db;
  config.moderator = data.moderator;
  // A negative timeout is no timeout at all, never a wrapped huge one.
  config.turn_timeout_ms = data.turn_timeout_ms < 0 ? 0 : static_cast<std::uint64_t>(data.turn_timeout_ms);
  config.allow_late_join = data.allow_late_join;
  config.idempotency_required = data.idempotency_required;
  config.publish_to_bus = data.publish_to_bus;
  // The stored timestamp is rendered as RFC 3339 text, with a fractional part only when it is
  // nonzero.
  config.created_at = agent_proto::time::format_rfc3339(created_at, agent_proto::time::Fraction::when_nonzero,
                                                        agent_proto::time::UtcMark::plus_zero);
  return config;
}

// Unknown text reads as speak, so a stored turn never fails to load for its type.
TurnType parse_turn_type(std::string_view text) {
  return agent_proto::encoding::enum_from_text<TurnType>(text).value_or(TurnType::speak);
}

}  // namespace agent_runtime::conversation
