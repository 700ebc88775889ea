/*
 * Tests SkillParseError's four factory functions: each sets its kind and a text made of a fixed
 * prefix and the given words. A read error also keeps the file as subject() and the operating
 * system's reason as error(), apart from the joined text.
 */
#include "agent_skills/parser/skill_parse_error.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_skills::parser {
namespace {

TEST(SkillParseErrorTest, WritesEachKindWithItsWords) {
  struct Case {
    std::string_view name;
    SkillParseError error;
    SkillParseErrorKind kind;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"MissingSkillMd", SkillParseError::missing_skill_md("skills/pdf"), SkillParseErrorKind::MissingSkillMd,
       "SKILL.md not found in directory: skills/pdf"},
      {"ReadError", SkillParseError::read_error("skills/pdf/SKILL.md", "Is a directory"),
       SkillParseErrorKind::ReadError, "Failed to read file skills/pdf/SKILL.md: Is a directory"},
      {"InvalidFormat", SkillParseError::invalid_format("no delimiter"), SkillParseErrorKind::InvalidFormat,
       "Invalid SKILL.md format: no delimiter"},
      {"InvalidFrontmatter", SkillParseError::invalid_frontmatter("bad yaml"), SkillParseErrorKind::InvalidFrontmatter,
       "Invalid frontmatter: bad yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.text(), c.text);
  }
}

TEST(SkillParseErrorTest, KeepsTheOperatingSystemTextApart) {
  const auto error = SkillParseError::read_error("a/SKILL.md", "Permission denied");
  EXPECT_EQ(error.subject(), "a/SKILL.md");
  EXPECT_EQ(error.error(), "Permission denied");
  // A kind without an operating system reason leaves error() empty.
  EXPECT_EQ(SkillParseError::invalid_format("x").error(), "");
}

}  // namespace
}  // namespace agent_skills::parser
