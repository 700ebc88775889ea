/*
 * Checks the SkillSource value type: each kind of source renders to a text form for logs, with
 * package identifiers quoted, and equality depends on both the kind and the package identifier.
 */
#include "agent_skills/registry/skill_source.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_skills::registry {
namespace {

TEST(SkillSourceTest, WritesItsLogForm) {
  struct Case {
    std::string_view name;
    SkillSource source;
    std::string_view text;
  };
  // The last case shows that quotes and line feeds inside a package identifier are written back as
  // backslash escapes, so the logged form stays on one line.
  const std::vector<Case> cases = {
      {"BuiltIn", SkillSource::built_in(), "BuiltIn"},
      {"User", SkillSource::user(), "User"},
      {"Project", SkillSource::project(), "Project"},
      {"Package", SkillSource::package("ext-1"), "Package(\"ext-1\")"},
      {"PackageEscaped", SkillSource::package("a\"b\n"), "Package(\"a\\\"b\\n\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.source.to_text(), c.text);
  }
}

TEST(SkillSourceTest, ComparesVariantAndIdentifier) {
  EXPECT_EQ(SkillSource::user(), SkillSource::user());
  EXPECT_NE(SkillSource::user(), SkillSource::project());
  EXPECT_EQ(SkillSource::package("a"), SkillSource::package("a"));
  EXPECT_NE(SkillSource::package("a"), SkillSource::package("b"));
  // An empty package identifier still differs from a non-package source, so the kind alone tells
  // them apart.
  EXPECT_NE(SkillSource::package(""), SkillSource::user());
  EXPECT_TRUE(SkillSource::package("a").is_package());
  EXPECT_FALSE(SkillSource::built_in().is_package());
}

}  // namespace
}  // namespace agent_skills::registry
