/*
 * Tests how SkillFrontmatter is decoded from YAML. name and description are required; license,
 * compatibility, metadata, allowed-tools, capabilities and requires_approval are optional; other
 * keys are ignored. read() runs the YAML parser and then the typed decoding, passing either
 * stage's error on unchanged. The refusal cases can therefore check the exact reader text with its
 * one-based line and column. The tables pin down scalar typing, null handling, aliases and
 * duplicate detection.
 */
#include "agent_skills/parser/parsed_skill.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/yaml/document.hpp"

namespace agent_skills::parser {
namespace {

agent_proto::json::Result<SkillFrontmatter> read(std::string_view text) {
  auto document = agent_proto::yaml::parse(text);
  // A YAML syntax error is returned as is, and decoding is not attempted.
  if (!document) return std::unexpected(std::move(document).error());
  return agent_proto::encoding::from_yaml<SkillFrontmatter>(*document);
}

// Builds the smallest valid value: only the two required fields set, every optional field left at
// its default.
SkillFrontmatter named(std::string name, std::string description) {
  SkillFrontmatter front;
  front.name = std::move(name);
  front.description = std::move(description);
  return front;
}

TEST(SkillFrontmatterTest, ReadsEveryKey) {
  auto front = read(
      "name: pdf-tools\n"
      "description: Use when working with PDF files\n"
      "license: MIT\n"
      "compatibility: Linux only\n"
      "metadata:\n  author: ann\n  version: 1.0\n"
      "allowed-tools: Bash(git:*) Read\n"
      "capabilities:\n  exec: [python3]\n  net: []\n"
      "requires_approval: true\n");
  ASSERT_TRUE(front.has_value()) << front.error().text();
  SkillFrontmatter expected = named("pdf-tools", "Use when working with PDF files");
  expected.license = "MIT";
  expected.compatibility = "Linux only";
  // The YAML number 1.0 is kept as the text "1.0", since metadata values are strings.
  expected.metadata = {{"author", "ann"}, {"version", "1.0"}};
  expected.allowed_tools = "Bash(git:*) Read";
  // The exec list lands in the fourth member of the Sandbox. The empty net list compares equal to
  // leaving that member at its default.
  expected.capabilities = agent_proto::Sandbox{{}, {}, {}, {"python3"}, {}};
  expected.requires_approval = true;
  EXPECT_EQ(*front, expected);
}

TEST(SkillFrontmatterTest, ReadsValuesByTheRulesOfTheFrontMatter) {
  struct Case {
    std::string_view name;
    std::string_view text;
    SkillFrontmatter expected;
  };
  // with() starts from named("n", "d") and applies one change, so each case states only how it
  // differs.
  auto with = [](auto change) {
    SkillFrontmatter front = named("n", "d");
    change(front);
    return front;
  };
  // Scalars stay text, and key names are case sensitive, so "Name" is just an unknown key. Null
  // license, compatibility, metadata and capabilities count as absent, and "False" equals the
  // default. An empty mapping for capabilities and an empty quoted string for compatibility are
  // present values, not absent ones.
  const std::vector<Case> cases = {
      {"OnlyRequired", "name: n\ndescription: d\n", named("n", "d")},
      {"ScalarsKeptAsText", "name: 123\ndescription: 1.5\n", named("123", "1.5")},
      {"QuotedScalar", "name: 'n'\ndescription: \"d\"\n", named("n", "d")},
      {"UnknownKeysIgnored", "name: n\ndescription: d\nversion: [1, {a: b}]\nName: other\n", named("n", "d")},
      {"NullOptionalsAbsent", "name: n\ndescription: d\nlicense: ~\ncompatibility: null\ncapabilities:\n",
       named("n", "d")},
      {"EmptyMetadata", "name: n\ndescription: d\nmetadata:\n", named("n", "d")},
      {"ApprovalFalse", "name: n\ndescription: d\nrequires_approval: False\n", named("n", "d")},
      {"EmptyCapabilities", "name: n\ndescription: d\ncapabilities: {}\n",
       with([](SkillFrontmatter& f) { f.capabilities = agent_proto::Sandbox{}; })},
      {"EmptyCompatibilityKept", "name: n\ndescription: d\ncompatibility: ''\n",
       with([](SkillFrontmatter& f) { f.compatibility = ""; })},
      {"AliasFollowed", "name: &n n\ndescription: d\nlicense: *n\n",
       with([](SkillFrontmatter& f) { f.license = "n"; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto front = read(c.text);
    ASSERT_TRUE(front.has_value()) << front.error().text();
    EXPECT_EQ(*front, c.expected);
  }
}

TEST(SkillFrontmatterTest, RefusesWithTheReadersText) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"MissingName", "description: d\n", "missing field `name` at line 1 column 1"},
      {"NameBeforeDescription", "license: x\n", "missing field `name` at line 1 column 1"},
      {"MissingDescription", "name: n\n", "missing field `description` at line 1 column 1"},
      {"CapitalisedName", "Name: n\ndescription: d\n", "missing field `name` at line 1 column 1"},
      {"RepeatedName", "name: n\ndescription: d\nname: m\n", "duplicate field `name` at line 3 column 1"},
      {"RepeatedUnknownIsIgnored", "name: n\ndescription: d\nx: 1\nx: 2\nname: m\n",
       "duplicate field `name` at line 5 column 1"},
      {"NotAMapping", "- a\n- b\n", "invalid type: sequence, expected struct SkillFrontmatter at line 1 column 1"},
      {"EmptyDocument", "", "invalid type: null, expected struct SkillFrontmatter at line 1 column 1"},
      {"SequenceKey", "[a]: b\n", "invalid type: sequence, expected field identifier at line 1 column 1"},
      {"ListName", "name: [a]\ndescription: d\n", "invalid type: sequence, expected a string at line 1 column 7"},
      {"ListAllowedTools", "name: n\ndescription: d\nallowed-tools: [Read, Bash]\n",
       "invalid type: sequence, expected a string at line 3 column 16"},
      {"MapMetadataValue", "name: n\ndescription: d\nmetadata: {a: {b: c}}\n",
       "invalid type: map, expected a string at line 3 column 15"},
      {"RepeatedMetadataKey", "name: n\ndescription: d\nmetadata:\n  a: 1\n  a: 2\n",
       "duplicate entry with key \"a\" at line 5 column 3"},
      {"ApprovalAsWord", "name: n\ndescription: d\nrequires_approval: yes\n",
       "invalid type: string \"yes\", expected a boolean at line 3 column 20"},
      {"CapabilitiesList", "name: n\ndescription: d\ncapabilities: [exec]\n",
       "invalid type: sequence, expected struct Sandbox at line 3 column 15"},
      {"RepeatedCapability", "name: n\ndescription: d\ncapabilities:\n  exec: [a]\n  exec: [b]\n",
       "duplicate field `exec` at line 5 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto front = read(c.text);
    ASSERT_FALSE(front.has_value());
    // The full text is compared, so any change in wording or position shows up here. "yes" is
    // refused because only true or false spellings decode as booleans.
    EXPECT_EQ(front.error().text(), c.error);
  }
}

}  // namespace
}  // namespace agent_skills::parser
