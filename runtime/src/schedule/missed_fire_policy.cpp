/*
 * Reads a missed-fire policy from its text, yielding nothing for unknown text.
 */
#include "agent_runtime/schedule/missed_fire_policy.hpp"

namespace agent_runtime::schedule {

std::optional<MissedFirePolicy> parse_missed_fire_policy(std::string_view text) {
  return agent_proto::encoding::enum_from_text<MissedFirePolicy>(text);
}

}  // namespace agent_runtime::schedule
