/*
 * Combines capability lists field by field over every list in kCapabilityLists. unite appends
 * entries, and intersect keeps only the entries a pattern covers.
 */
#include "agent_sandbox/policy/capability_lists.hpp"

#include <algorithm>
#include <utility>

#include "agent_sandbox/policy/glob_pattern.hpp"

namespace agent_sandbox::policy {

void extend_unique(std::vector<std::string>& list, const std::vector<std::string>& added) {
  for (const std::string& entry : added) {
    // Order is kept and each entry is added once: base [a] with added [b, a, b] gives [a, b];
    // duplicates already in base stay.
    if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
  }
}

agent_proto::Sandbox unite(agent_proto::Sandbox base, const agent_proto::Sandbox& added) {
  for (const auto member : kCapabilityLists) extend_unique(base.*member, added.*member);
  return base;
}

std::vector<std::string> keep_intersection(const std::vector<std::string>& candidates,
                                           const std::vector<std::string>& patterns) {
  std::vector<std::string> kept;
  for (const std::string& candidate : candidates) {
    const bool covered = std::any_of(patterns.begin(), patterns.end(),
                                     [&](const std::string& pattern) { return covers(pattern, candidate); });
    // Candidate order and duplicates are kept; an empty pattern list keeps nothing.
    if (covered) kept.push_back(candidate);
  }
  return kept;
}

agent_proto::Sandbox intersect(const agent_proto::Sandbox& candidate, const agent_proto::Sandbox& patterns) {
  // Fields not in kCapabilityLists stay default-constructed in the result.
  agent_proto::Sandbox out;
  for (const auto member : kCapabilityLists) out.*member = keep_intersection(candidate.*member, patterns.*member);
  return out;
}

}  // namespace agent_sandbox::policy
