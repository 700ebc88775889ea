/*
 * Names ConversationDescriptor's eight members under their wire names for the record encoding. Its
 * RecordCodec is instantiated here with Access::write_only.
 */
#include "agent_proto/types/conversation_descriptor.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<ConversationDescriptor> {
  // tenant_id is the only field marked omit_if_empty.
  static constexpr auto value = encoding::record("ConversationDescriptor",
      encoding::field("name", &ConversationDescriptor::name),
      encoding::field("tenant_id", &ConversationDescriptor::tenant_id).omit_if_empty(),
      encoding::field("shape", &ConversationDescriptor::shape),
      encoding::field("participants", &ConversationDescriptor::participants),
      encoding::field("turns_recorded", &ConversationDescriptor::turns_recorded),
      encoding::field("created_at", &ConversationDescriptor::created_at),
      encoding::field("terminated", &ConversationDescriptor::terminated),
      encoding::field("termination_reason", &ConversationDescriptor::termination_reason));
};

template struct encoding::RecordCodec<ConversationDescriptor, encoding::Access::write_only>;

}  // namespace agent_proto
