#pragma once

// Skill validation: checks a parsed skill against the rules a skill must meet before it is
// registered, and reports every finding at once: errors, which make the skill invalid, and
// warnings, which are advice only. It reads the record alone (never the file system) and never
// looks at "metadata", "license", "allowed-tools", "capabilities", "requires_approval" or the
// resource lists.

#include <string>
#include <vector>

#include "agent_skills/parser/parsed_skill.hpp"

namespace agent_skills::validate {

struct SkillValidationResult {
  // True exactly when `errors` is empty.
  bool valid = true;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;

  friend bool operator==(const SkillValidationResult&, const SkillValidationResult&) = default;
};

// The findings for `skill`, in the order of the checks; lengths are counted in characters
// (Unicode scalar values), numbers written in decimal.
// Name: "Name is required and must not be empty" (the other name checks then skipped);
// "Name must be at most 64 characters (got {n})"; "Name must contain only lowercase letters,
// numbers, and hyphens. Must not start or end with a hyphen." (pattern
// ^[a-z0-9]([a-z0-9-]*[a-z0-9])?$); "Name must not contain consecutive hyphens ('--')"; "Name
// must not contain uppercase letters" (any Unicode upper-case letter). These four are
// independent of each other.
// Description: "Description is required and must not be empty" (the next two then skipped);
// "Description must be at most 1024 characters (got {n})"; the warning "Description should
// explain when to use this skill (e.g., 'Use when working with PDF documents')" when the
// lower-cased description contains none of "when", "use " and "for ".
// Compatibility, when present: "Compatibility, if provided, must not be empty", else
// "Compatibility must be at most 500 characters (got {n})".
// Directory: "Directory name '{last component of path}' must match skill name '{name}'" (a path
// whose last component is "..", missing or not UTF-8 is not checked; a trailing separator does
// not count as a component).
// Body (warnings): "SKILL.md body is empty, consider adding instructions"; "SKILL.md body is
// approximately {bytes / 4} tokens, recommended to keep under 5000. Consider moving detailed
// content to references/" above 5000; "SKILL.md body is {n} lines, recommended to keep under
// 500. Move detailed reference material to separate files." above 500 lines.
// Never fails; pure and thread-safe (the compiled name pattern is shared, read-only).
[[nodiscard]] SkillValidationResult validate_skill(const parser::ParsedSkill& skill);

}  // namespace agent_skills::validate
