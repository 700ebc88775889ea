/*
 * Tests SkillRegistryError's factories for an unknown name, a full activation list and a failed
 * body load. Each case checks the kind and the exact text, which repeats the name, the maximum or
 * the load reason.
 */
#include "agent_skills/registry/skill_registry_error.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_skills::registry {
namespace {

TEST(SkillRegistryErrorTest, WritesEachKindWithItsWords) {
  struct Case {
    std::string_view name;
    SkillRegistryError error;
    SkillRegistryErrorKind kind;
    std::string_view text;
  };
  // A maximum of zero is written like any other number.
  const std::vector<Case> cases = {
      {"NotFound", SkillRegistryError::not_found("pdf"), SkillRegistryErrorKind::NotFound, "Skill 'pdf' not found"},
      {"MaxActivated", SkillRegistryError::max_activated(20), SkillRegistryErrorKind::MaxActivated,
       "Maximum activated skills (20) reached, deactivate a skill first"},
      {"MaxActivatedZero", SkillRegistryError::max_activated(0), SkillRegistryErrorKind::MaxActivated,
       "Maximum activated skills (0) reached, deactivate a skill first"},
      {"LoadError", SkillRegistryError::load_error("pdf", "No such file or directory"),
       SkillRegistryErrorKind::LoadError, "Failed to load skill 'pdf': No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.text(), c.text);
  }
}

}  // namespace
}  // namespace agent_skills::registry
