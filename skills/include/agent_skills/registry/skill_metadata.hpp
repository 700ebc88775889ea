#pragma once

// What the registry hands out about a skill: the summary that listing and searching return
// (`SkillMetadata`) and the fuller description of one skill (`SkillDetails`). Both are copies
// taken under the registry's lock; changing them changes nothing in the registry.

#include <map>
#include <optional>
#include <string>

#include "agent_skills/registry/skill_source.hpp"

namespace agent_skills::registry {

struct SkillMetadata {
  std::string name;
  std::string description;
  std::optional<std::string> compatibility;
  SkillSource source = SkillSource::user();
  // Whether the skill is in the activated list; filled by `search` only, false elsewhere.
  bool activated = false;

  friend bool operator==(const SkillMetadata&, const SkillMetadata&) = default;
};

// The front matter's fields, copied, and the skill directory written as text.
struct SkillDetails {
  std::string name;
  std::string description;
  std::optional<std::string> license;
  std::optional<std::string> compatibility;
  std::optional<std::string> allowed_tools;
  std::map<std::string, std::string> metadata;
  bool requires_approval = false;
  std::string path;

  friend bool operator==(const SkillDetails&, const SkillDetails&) = default;
};

}  // namespace agent_skills::registry
