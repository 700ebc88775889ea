#pragma once

// A one-line summary of a conversation room, one per room in the answer of
// "conversation.list_active". Written only. How the service counts `turns_recorded` is its own.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/types/conversation_values.hpp"
#include "agent_proto/types/termination_reason.hpp"

namespace agent_proto {

struct ConversationDescriptor {
  std::string name;
  std::string tenant_id;  // empty means none
  ConversationShape shape = ConversationShape::freeform;
  std::vector<std::string> participants;
  std::uint32_t turns_recorded = 0;
  std::string created_at;  // RFC 3339
  bool terminated = false;
  std::optional<TerminationReason> termination_reason;

  friend bool operator==(const ConversationDescriptor&, const ConversationDescriptor&) = default;
};

// Written only; an empty `tenant_id` and an absent `termination_reason` are left out.
template <>
struct encoding::Codec<ConversationDescriptor>
    : encoding::RecordCodec<ConversationDescriptor, encoding::Access::write_only> {};
extern template struct encoding::RecordCodec<ConversationDescriptor, encoding::Access::write_only>;

}  // namespace agent_proto
