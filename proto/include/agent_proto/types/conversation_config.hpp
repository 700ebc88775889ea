#pragma once

// The configuration of one conversation room: its name and tenant, participants and observers,
// shape, speaker policy, closing criteria, allowed turn types, timing and flags. The conversation
// service builds it from a create request or a stored room row and answers with its JSON form. The
// record checks nothing; it holds what the service put into it. It is written only: requests and
// rows are read by the service's own readers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/types/conversation_policy.hpp"
#include "agent_proto/types/conversation_values.hpp"
#include "agent_proto/types/termination_criteria.hpp"

namespace agent_proto {

struct ConversationConfig {
  std::string name;
  std::string tenant_id;
  std::vector<std::string> participants;
  std::vector<std::string> observers;
  ConversationShape shape = ConversationShape::freeform;
  std::optional<std::string> moderator;
  ConversationPolicy policy = ConversationPolicy::FreeForAll{};
  TerminationCriteria terminate_on;
  std::vector<TurnType> allowed_turn_types;
  std::uint64_t turn_timeout_ms = 0;
  bool allow_late_join = false;
  bool idempotency_required = false;
  ParticipantCrashPolicy participant_crash_policy = ParticipantCrashPolicy::auto_pass;
  IdScheme id_scheme = IdScheme::ulid;
  ConversationPersist transcript_persist = ConversationPersist::memory;
  bool publish_to_bus = false;
  std::string created_at;  // RFC 3339

  friend bool operator==(const ConversationConfig&, const ConversationConfig&) = default;
};

// Written with every field except an empty `tenant_id`, an empty `observers` list and an absent
// `moderator`; `terminate_on` is always an object and `allowed_turn_types` always an array.
template <>
struct encoding::Codec<ConversationConfig>
    : encoding::RecordCodec<ConversationConfig, encoding::Access::write_only> {};
extern template struct encoding::RecordCodec<ConversationConfig, encoding::Access::write_only>;

}  // namespace agent_proto
