/*
 * Reads the parameters of a conversation.create request into a ConversationConfig.
 * read_create_params checks the payload and then each key in a fixed order, and returns the first
 * error it meets. Absent keys take defaults, and the policy is applied last so that a room without
 * its own policy can take its shape's. Structural problems, such as a non-object payload or a
 * missing or blank name, are ProtoMalformedMessage; unacceptable values are
 * ConversationConfigInvalid.
 */
#include "agent_proto/conversation/create_params.hpp"

#include <cstdint>
#include <utility>

#include "agent_proto/conversation/shape_defaults.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/text/white_space.hpp"
#include "param_members.hpp"

namespace agent_proto::conversation {
namespace {

using detail::member;
using detail::text_or;
using detail::unsigned_integer;

// Used as the method name in error texts, e.g. "conversation.create requires a non-empty 'name'
// string".
constexpr std::string_view kCreateMethod = "conversation.create";
// Turn timeout in milliseconds (ninety seconds), used when turn_timeout_ms yields no unsigned
// integer.
constexpr std::uint64_t kDefaultTurnTimeoutMs = 90000;

FrameworkError config_invalid(std::string message) {
  return FrameworkError(FrameworkErrorCode::ConversationConfigInvalid, std::move(message));
}

FrameworkError malformed(std::string message) {
  return FrameworkError(FrameworkErrorCode::ProtoMalformedMessage, std::move(message));
}

// Only a JSON boolean counts: an absent key, the string "true" or the number 1 all give the
// fallback.
bool boolean_or(const Json& object, std::string_view key, bool fallback) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

// A policy text, read with hyphens or with underscores between its words.
std::expected<ConversationPolicy, FrameworkError> policy_from_text(std::string_view text) {
  if (text == "round-robin" || text == "round_robin") return ConversationPolicy::RoundRobin{};
  if (text == "least-active" || text == "least_active") return ConversationPolicy::LeastActive{};
  if (text == "address-by-name" || text == "address_by_name") return ConversationPolicy::AddressByName{};
  if (text == "free-for-all" || text == "free_for_all") return ConversationPolicy::FreeForAll{};
  // Matching is exact and case-sensitive, so "Round-Robin" or " round-robin" is refused with this
  // message.
  return std::unexpected(config_invalid("policy '" + std::string(text) +
                                        "' is not one of round-robin / least-active / address-by-name / free-for-all"));
}

}  // namespace

// Returns a pointer to params itself when it is an object; read_create_params uses only the error
// case.
std::expected<const Json*, FrameworkError> expect_object(const Json& params, std::string_view method) {
  if (params.is_object()) return &params;
  return std::unexpected(malformed(std::string(method) + " requires a JSON object payload"));
}

// The value is trimmed before the emptiness test and returned trimmed: "  planning " gives
// "planning". "   ", a non-string or an absent key is an error.
std::expected<std::string, FrameworkError> expect_string(const Json& params, std::string_view key,
                                                         std::string_view method) {
  const Json* value = member(params, key);
  if (value != nullptr && value->is_string()) {
    const std::string_view trimmed = text::trim_white_space(value->get_ref<const Json::string_t&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::unexpected(
      malformed(std::string(method) + " requires a non-empty '" + std::string(key) + "' string"));
}

// Lenient: a missing or non-array value gives an empty list, and non-string elements are skipped,
// so ["a", 1, "b"] gives ["a", "b"]. Strings are kept as given, including duplicates and empty
// ones.
std::vector<std::string> string_array(const Json& params, std::string_view key) {
  std::vector<std::string> out;
  const Json* value = member(params, key);
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& element : value->get_ref<const Json::array_t&>()) {
    if (element.is_string()) out.push_back(element.get_ref<const Json::string_t&>());
  }
  return out;
}

std::expected<ConversationShape, FrameworkError> parse_shape(std::string_view text) {
  // The underscore spelling is matched here, before enum_from_text sees the text; every other
  // accepted text comes from enum_from_text.
  if (text == "status_sync") return ConversationShape::status_sync;
  if (auto shape = encoding::enum_from_text<ConversationShape>(text)) return *shape;
  return std::unexpected(config_invalid("shape '" + std::string(text) +
                                        "' is not one of decision / brainstorm / status-sync / freeform / custom"));
}

// Absent or null gives an empty optional, which lets read_create_params fall back to the shape's
// policy. A string goes through policy_from_text. An object needs a string 'kind', and only the
// object form can give Custom, whose name falls back to "default" when missing or not a string.
// Numbers, arrays and booleans are refused.
std::expected<std::optional<ConversationPolicy>, FrameworkError> parse_policy(const Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<ConversationPolicy>();
  if (value->is_string()) {
    auto policy = policy_from_text(value->get_ref<const Json::string_t&>());
    if (!policy) return std::unexpected(std::move(policy).error());
    return std::optional<ConversationPolicy>(std::move(*policy));
  }
  if (value->is_object()) {
    const Json* kind = member(*value, "kind");
    if (kind == nullptr || !kind->is_string()) return std::unexpected(config_invalid("policy object requires 'kind'"));
    const auto& kind_text = kind->get_ref<const Json::string_t&>();
    if (kind_text == "custom") {
      const Json* name = member(*value, "name");
      std::string custom_name = name != nullptr && name->is_string() ? name->get<std::string>() : "default";
      return std::optional<ConversationPolicy>(ConversationPolicy::Custom{std::move(custom_name)});
    }
    auto policy = policy_from_text(kind_text);
    if (!policy) return std::unexpected(std::move(policy).error());
    return std::optional<ConversationPolicy>(std::move(*policy));
  }
  return std::unexpected(config_invalid("policy must be a string or {kind, name?} object"));
}

// An absent key gives an empty list, but null is not an array and is refused. Entries are checked
// in order, and the first non-string or unknown turn type ends the parse.
std::expected<std::vector<TurnType>, FrameworkError> parse_allowed_turn_types(const Json* value) {
  std::vector<TurnType> out;
  if (value == nullptr) return out;
  if (!value->is_array()) return std::unexpected(config_invalid("allowed_turn_types must be a list of strings"));
  for (const auto& element : value->get_ref<const Json::array_t&>()) {
    if (!element.is_string()) return std::unexpected(config_invalid("allowed_turn_types entries must be strings"));
    const auto& text = element.get_ref<const Json::string_t&>();
    const auto turn_type = encoding::enum_from_text<TurnType>(text);
    if (!turn_type) {
      return std::unexpected(config_invalid("turn type '" + text +
                                            "' is not one of speak / address / reply / pushback / agree / pass"));
    }
    out.push_back(*turn_type);
  }
  return out;
}

std::expected<TerminationCriteria, FrameworkError> parse_terminate_on(const Json* value) {
  // Absent or null gives a default-constructed TerminationCriteria. Any other value must decode as
  // one, and the decoder's error text follows the prefix in the message.
  if (value == nullptr || value->is_null()) return TerminationCriteria{};
  auto criteria = encoding::from_json<TerminationCriteria>(*value);
  if (!criteria) return std::unexpected(config_invalid("terminate_on schema mismatch: " + criteria.error().text()));
  return std::move(*criteria);
}

// Like parse_persist and parse_id_scheme, this accepts exactly the texts enum_from_text knows and
// turns anything else into ConversationConfigInvalid naming the field.
std::expected<ParticipantCrashPolicy, FrameworkError> parse_crash_policy(std::string_view text) {
  if (auto policy = encoding::enum_from_text<ParticipantCrashPolicy>(text)) return *policy;
  return std::unexpected(config_invalid("participant_crash_policy '" + std::string(text) +
                                        "' is not one of auto_pass / wait / terminate"));
}

std::expected<ConversationPersist, FrameworkError> parse_persist(std::string_view text) {
  if (auto persist = encoding::enum_from_text<ConversationPersist>(text)) return *persist;
  return std::unexpected(config_invalid("transcript_persist '" + std::string(text) + "' is not one of memory / db"));
}

std::expected<IdScheme, FrameworkError> parse_id_scheme(std::string_view text) {
  if (auto scheme = encoding::enum_from_text<IdScheme>(text)) return *scheme;
  return std::unexpected(config_invalid("id_scheme '" + std::string(text) + "' is not one of ulid / uuid"));
}

std::expected<ConversationConfig, FrameworkError> read_create_params(const Json& params, time::Timestamp now) {
  // Only the error of expect_object is used; the checks below read params directly.
  if (auto object = expect_object(params, kCreateMethod); !object) return std::unexpected(std::move(object).error());
  ConversationConfig config;

  auto name = expect_string(params, "name", kCreateMethod);
  if (!name) return std::unexpected(std::move(name).error());
  config.name = std::move(*name);
  config.tenant_id = text_or(params, "tenant_id", "default");
  config.participants = string_array(params, "participants");
  // Tested after filtering, so a list holding only non-strings, such as [1, 2], is refused like an
  // absent one.
  if (config.participants.empty()) {
    return std::unexpected(config_invalid("conversation.create requires 'participants' (non-empty list)"));
  }
  config.observers = string_array(params, "observers");

  auto shape = parse_shape(text_or(params, "shape", "freeform"));
  if (!shape) return std::unexpected(std::move(shape).error());
  config.shape = *shape;
  // A non-string moderator is ignored rather than refused, which leaves the field as
  // default-constructed.
  if (const Json* moderator = member(params, "moderator"); moderator != nullptr && moderator->is_string()) {
    config.moderator = moderator->get<std::string>();
  }

  auto policy = parse_policy(member(params, "policy"));
  if (!policy) return std::unexpected(std::move(policy).error());
  auto allowed = parse_allowed_turn_types(member(params, "allowed_turn_types"));
  if (!allowed) return std::unexpected(std::move(allowed).error());
  config.allowed_turn_types = std::move(*allowed);
  auto criteria = parse_terminate_on(member(params, "terminate_on"));
  if (!criteria) return std::unexpected(std::move(criteria).error());
  config.terminate_on = std::move(*criteria);

  config.turn_timeout_ms = unsigned_integer(member(params, "turn_timeout_ms")).value_or(kDefaultTurnTimeoutMs);
  // allow_late_join defaults to true; idempotency_required and publish_to_bus default to false.
  config.allow_late_join = boolean_or(params, "allow_late_join", true);
  config.idempotency_required = boolean_or(params, "idempotency_required", false);

  // text_or supplies auto_pass, ulid and memory as the fallbacks for these three enum fields,
  // while a text that is present but unknown is an error.
  auto crash_policy = parse_crash_policy(text_or(params, "participant_crash_policy", "auto_pass"));
  if (!crash_policy) return std::unexpected(std::move(crash_policy).error());
  config.participant_crash_policy = *crash_policy;
  auto id_scheme = parse_id_scheme(text_or(params, "id_scheme", "ulid"));
  if (!id_scheme) return std::unexpected(std::move(id_scheme).error());
  config.id_scheme = *id_scheme;
  auto persist = parse_persist(text_or(params, "transcript_persist", "memory"));
  if (!persist) return std::unexpected(std::move(persist).error());
  config.transcript_persist = *persist;
  config.publish_to_bus = boolean_or(params, "publish_to_bus", false);

  // Without a policy of its own the room takes its shape's; the custom shape has none.
  if (*policy) {
    config.policy = std::move(**policy);
  } else {
    // shape_defaults also receives the participant count; whenever it gives no policy, the room
    // falls back to FreeForAll.
    auto shape_policy = shape_defaults(config.shape, config.participants.size()).policy;
    config.policy = shape_policy ? std::move(*shape_policy) : ConversationPolicy::FreeForAll{};
  }
  // This is the only use of now: it is formatted as RFC 3339 with the fraction written only when
  // nonzero, and with the plus_zero UTC mark.
  config.created_at = time::format_rfc3339(now, time::Fraction::when_nonzero, time::UtcMark::plus_zero);
  return config;
}

}  // namespace agent_proto::conversation
