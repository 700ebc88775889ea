#pragma once

// What each conversation shape brings to a room: a default speaker policy, the turn types its
// rooms allow, and default closing criteria; and the test of a turn type against a room's list of
// allowed ones. Room creation falls back on these where a request leaves something out; how a
// request's own criteria merge with the shape's is the conversation service's, not this table's.

#include <cstddef>
#include <optional>
#include <vector>

#include "agent_proto/types/conversation_policy.hpp"
#include "agent_proto/types/conversation_values.hpp"
#include "agent_proto/types/termination_criteria.hpp"

namespace agent_proto::conversation {

struct ShapeDefaults {
  TerminationCriteria terminate_on;
  std::vector<TurnType> allowed_turn_types;  // in the order speak, address, reply, pushback, agree, pass
  std::optional<ConversationPolicy> policy;  // none for the custom shape

  friend bool operator==(const ShapeDefaults&, const ShapeDefaults&) = default;
};

// The defaults of `shape`:
//   decision     address-by-name, all six turn types, turn cap 20, 2 consecutive passes,
//                convergence count 3, silent for 120000 ms;
//   brainstorm   free-for-all, speak/address/reply/pass, turn cap 30, silent for 60000 ms;
//   status-sync  round-robin, speak only, turn cap = `participants` (1 when there are none, at most
//                the largest 32-bit count), all have spoken once;
//   freeform     free-for-all, all six, turn cap 200, silent for 600000 ms, manual only;
//   custom       no policy, all six, no criteria.
// `participants` matters only for status-sync. Cannot fail; pure.
[[nodiscard]] ShapeDefaults shape_defaults(ConversationShape shape, std::size_t participants);

// True when `turn_type` is among `allowed`; false for an empty list. Pure.
[[nodiscard]] bool verb_allowed(const std::vector<TurnType>& allowed, TurnType turn_type);

}  // namespace agent_proto::conversation
