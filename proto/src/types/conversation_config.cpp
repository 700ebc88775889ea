/*
 * Lists ConversationConfig's seventeen members under their wire names for the record encoding. Its
 * RecordCodec is instantiated with Access::write_only rather than with the type alone.
 */
#include "agent_proto/types/conversation_config.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<ConversationConfig> {
  // Only tenant_id and observers are marked omit_if_empty; every other field carries no modifier.
  static constexpr auto value = encoding::record("ConversationConfig",
      encoding::field("name", &ConversationConfig::name),
      encoding::field("tenant_id", &ConversationConfig::tenant_id).omit_if_empty(),
      encoding::field("participants", &ConversationConfig::participants),
      encoding::field("observers", &ConversationConfig::observers).omit_if_empty(),
      encoding::field("shape", &ConversationConfig::shape),
      encoding::field("moderator", &ConversationConfig::moderator),
      encoding::field("policy", &ConversationConfig::policy),
      encoding::field("terminate_on", &ConversationConfig::terminate_on),
      encoding::field("allowed_turn_types", &ConversationConfig::allowed_turn_types),
      encoding::field("turn_timeout_ms", &ConversationConfig::turn_timeout_ms),
      encoding::field("allow_late_join", &ConversationConfig::allow_late_join),
      encoding::field("idempotency_required", &ConversationConfig::idempotency_required),
      encoding::field("participant_crash_policy", &ConversationConfig::participant_crash_policy),
      encoding::field("id_scheme", &ConversationConfig::id_scheme),
      encoding::field("transcript_persist", &ConversationConfig::transcript_persist),
      encoding::field("publish_to_bus", &ConversationConfig::publish_to_bus),
      encoding::field("created_at", &ConversationConfig::created_at));
};

// Access::write_only is passed here, as for ConversationDescriptor, ConversationPolicy and
// EventEnvelope. The other codecs in these files take only the type.
template struct encoding::RecordCodec<ConversationConfig, encoding::Access::write_only>;

}  // namespace agent_proto
