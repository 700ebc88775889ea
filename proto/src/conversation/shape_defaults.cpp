/*
 * Maps a conversation shape to its default turn policy, allowed turn types and termination limits,
 * and checks a turn type against an allowed list. shape_defaults starts from a default-constructed
 * ShapeDefaults and sets only the fields that each shape names, so anything a case leaves alone
 * keeps the ShapeDefaults default. Only status_sync depends on the participant count.
 */
#include "agent_proto/conversation/shape_defaults.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace agent_proto::conversation {
namespace {

// The full list of six turn types, shared by the decision, freeform and custom shapes.
std::vector<TurnType> all_turn_types() {
  return {TurnType::speak, TurnType::address, TurnType::reply, TurnType::pushback, TurnType::agree, TurnType::pass};
}

}  // namespace

ShapeDefaults shape_defaults(ConversationShape shape, std::size_t participants) {
  ShapeDefaults defaults;
  switch (shape) {
    case ConversationShape::decision:
      defaults.policy = ConversationPolicy::AddressByName{};
      defaults.allowed_turn_types = all_turn_types();
      defaults.terminate_on.turn_cap = 20;
      defaults.terminate_on.consecutive_passes = 2;
      defaults.terminate_on.convergence_count = 3;
      defaults.terminate_on.silent_for_ms = 120000;
      break;
    case ConversationShape::brainstorm:
      defaults.policy = ConversationPolicy::FreeForAll{};
      defaults.allowed_turn_types = {TurnType::speak, TurnType::address, TurnType::reply, TurnType::pass};
      defaults.terminate_on.turn_cap = 30;
      defaults.terminate_on.silent_for_ms = 60000;
      break;
    case ConversationShape::status_sync: {
      // One turn for each participant; a room without participants still gets one.
      constexpr std::size_t kMaxCap = std::numeric_limits<std::uint32_t>::max();
      defaults.policy = ConversationPolicy::RoundRobin{};
      defaults.allowed_turn_types = {TurnType::speak};
      // The count is clamped into [1, uint32 max] before the narrowing cast so it can't wrap. For
      // example, 0 participants gives a cap of 1 and 5 gives 5.
      defaults.terminate_on.turn_cap = static_cast<std::uint32_t>(std::clamp<std::size_t>(participants, 1, kMaxCap));
      defaults.terminate_on.all_have_spoken_once = true;
      break;
    }
    case ConversationShape::freeform:
      defaults.policy = ConversationPolicy::FreeForAll{};
      defaults.allowed_turn_types = all_turn_types();
      defaults.terminate_on.turn_cap = 200;
      defaults.terminate_on.silent_for_ms = 600000;
      defaults.terminate_on.manual_only = true;
      break;
    // Custom sets only the turn list, so its policy and every termination limit stay as
    // ShapeDefaults default-constructs them.
    case ConversationShape::custom:
      defaults.allowed_turn_types = all_turn_types();
      break;
  }
  return defaults;
}

// A linear scan in list order. An empty list allows no turn type, and a duplicate entry changes
// nothing.
bool verb_allowed(const std::vector<TurnType>& allowed, TurnType turn_type) {
  return std::find(allowed.begin(), allowed.end(), turn_type) != allowed.end();
}

}  // namespace agent_proto::conversation
