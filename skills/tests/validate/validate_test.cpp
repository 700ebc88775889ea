/*
 * Tests validate_skill, which takes a parsed skill (frontmatter, directory path and body) and
 * returns a validity flag with lists of error and warning texts. Each test starts from a skill
 * that passes every check and changes one field, so any message seen comes from that field alone.
 * Errors make a skill invalid while warnings do not. Messages come in a fixed order: name checks
 * first and the directory check last among errors, and the description hint before the body
 * warnings. Texts are compared exactly, so rewording a message in the validator means updating the
 * constants here.
 */
#include "agent_skills/validate/validate.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace agent_skills::validate {
namespace {

// Shared expected messages; results are compared as whole vectors, so these must match the
// validator's text and order exactly.
constexpr std::string_view kPattern =
    "Name must contain only lowercase letters, numbers, and hyphens. Must not start or end with a hyphen.";
constexpr std::string_view kHyphens = "Name must not contain consecutive hyphens ('--')";
constexpr std::string_view kUpper = "Name must not contain uppercase letters";
constexpr std::string_view kWhen =
    "Description should explain when to use this skill (e.g., 'Use when working with PDF documents')";
constexpr std::string_view kEmptyBody = "SKILL.md body is empty, consider adding instructions";

using Texts = std::vector<std::string>;

// A skill that passes every check; cases change one thing.
parser::ParsedSkill good(std::string name = "pdf-tools") {
  parser::ParsedSkill skill;
  skill.frontmatter.name = name;
  skill.frontmatter.description = "Use when working with PDF documents";
  // The path's last component equals the name, so the directory check passes; tests that change
  // the name also set the path when they want no directory error.
  skill.path = "skills/" + name;
  skill.body = "Step one.\nStep two.\nStep three.";
  return skill;
}

// Builds multi-byte texts by repeating a sequence, used to show that limits count characters
// rather than bytes.
std::string repeat(std::string_view text, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.append(text);
  return out;
}

// Gives count lines joined by count - 1 line feeds with none at the end, e.g. lines(3) is
// "line\nline\nline".
std::string lines(std::size_t count) {
  std::string body;
  for (std::size_t i = 0; i < count; ++i) body.append(i == 0 ? "line" : "\nline");
  return body;
}

TEST(ValidateSkillTest, AcceptsAWellFormedSkill) {
  const SkillValidationResult result = validate_skill(good());
  // A clean skill is valid with both lists empty.
  EXPECT_EQ(result, (SkillValidationResult{true, {}, {}}));
}

TEST(ValidateSkillTest, ChecksTheName) {
  struct Case {
    std::string_view name;
    std::string skill_name;
    Texts errors;
  };
  // A double hyphen satisfies the general pattern and gets only its own message, a capital letter
  // gets both the pattern and the uppercase message, and a lower-case non-ASCII letter fails only
  // the pattern. Length counts characters: 64 repeats of a two-byte sequence are 128 bytes yet
  // pass the limit of 64. In the last case "-A--" plus 70 letters is 74 characters and trips all
  // four name errors in order: length, pattern, hyphens, uppercase.
  const std::vector<Case> cases = {
      {"OneLetter", "a", {}},
      {"DigitsAndHyphens", "pdf-2-text", {}},
      {"LeadingHyphen", "-abc", {std::string(kPattern)}},
      {"TrailingHyphen", "abc-", {std::string(kPattern)}},
      {"DoubleHyphenMatchesPattern", "a--b", {std::string(kHyphens)}},
      {"CapitalLetter", "Abc", {std::string(kPattern), std::string(kUpper)}},
      {"NonAsciiCapital", "\xC3\x89t\xC3\xA9", {std::string(kPattern), std::string(kUpper)}},
      {"NonAsciiLowerCase", "caf\xC3\xA9", {std::string(kPattern)}},
      {"Underscore", "pdf_tools", {std::string(kPattern)}},
      {"TrailingLineFeed", "abc\n", {std::string(kPattern)}},
      {"Exactly64", std::string(64, 'a'), {}},
      {"Length65", std::string(65, 'a'), {"Name must be at most 64 characters (got 65)"}},
      {"CountsCharactersNotBytes", repeat("\xC3\xA9", 64), {std::string(kPattern)}},
      {"Length65Characters", repeat("\xC3\xA9", 65),
       {"Name must be at most 64 characters (got 65)", std::string(kPattern)}},
      {"EverythingAtOnce", "-A--" + std::string(70, 'a'),
       {"Name must be at most 64 characters (got 74)", std::string(kPattern), std::string(kHyphens),
        std::string(kUpper)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    parser::ParsedSkill skill = good();
    skill.frontmatter.name = c.skill_name;
    // The path equals the name so the directory check agrees and only name errors remain.
    skill.path = c.skill_name;
    const SkillValidationResult result = validate_skill(skill);
    EXPECT_EQ(result.errors, c.errors);
    // Validity follows from the error list alone.
    EXPECT_EQ(result.valid, c.errors.empty());
    EXPECT_TRUE(result.warnings.empty());
  }
}

TEST(ValidateSkillTest, ChecksTheDescription) {
  struct Case {
    std::string_view name;
    std::string description;
    Texts errors;
    Texts warnings;
  };
  // A hint of "when" counts anywhere and in any case, even glued to other letters or at the very
  // end. "use" and "for" count only when more text follows them, so "because it" passes but a
  // description ending in "use" or "for" warns. Lengths count characters: 600 + 500 two-byte
  // sequences + 5 gives 1105, not the 1605 bytes. A too-long description that still contains a
  // hint gets only the error.
  const std::vector<Case> cases = {
      {"SaysWhen", "Extracts tables. WHEN a PDF arrives.", {}, {}},
      {"SaysFor", "Tools for PDF files", {}, {}},
      {"BecauseContainsUse", "Handy because it is quick", {}, {}},
      {"UseAsLastWord", "Something to use", {}, {std::string(kWhen)}},
      {"ForAsLastWord", "Something to care for", {}, {std::string(kWhen)}},
      {"NoHint", "Extracts tables from PDFs", {}, {std::string(kWhen)}},
      {"Exactly1024", std::string(1020, 'x') + "when", {}, {}},
      {"Length1025", std::string(1021, 'x') + "when", {"Description must be at most 1024 characters (got 1025)"}, {}},
      {"CountsCharacters", std::string(600, 'x') + repeat("\xC3\xA9", 500) + " when",
       {"Description must be at most 1024 characters (got 1105)"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    parser::ParsedSkill skill = good();
    skill.frontmatter.description = c.description;
    const SkillValidationResult result = validate_skill(skill);
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_EQ(result.warnings, c.warnings);
  }
}

TEST(ValidateSkillTest, EmptyNameAndDescriptionGiveOnlyTheRequiredErrors) {
  parser::ParsedSkill skill = good();
  skill.frontmatter.name = "";
  skill.frontmatter.description = "";
  skill.path = "skills/";
  const SkillValidationResult result = validate_skill(skill);
  // Empty fields yield only the required messages, with no pattern, length or hint complaints. The
  // directory check still runs, and "skills/" yields 'skills' as the directory name despite its
  // trailing separator.
  EXPECT_EQ(result.errors,
            (Texts{"Name is required and must not be empty", "Description is required and must not be empty",
                   "Directory name 'skills' must match skill name ''"}));
  EXPECT_TRUE(result.warnings.empty());
  EXPECT_FALSE(result.valid);
}

TEST(ValidateSkillTest, ChecksCompatibilityOnlyWhenPresent) {
  struct Case {
    std::string_view name;
    std::optional<std::string> compatibility;
    Texts errors;
  };
  // Absent compatibility is skipped entirely, while present but empty is an error; the limit is
  // inclusive at 500.
  const std::vector<Case> cases = {
      {"Absent", std::nullopt, {}},
      {"Exactly500", std::string(500, 'c'), {}},
      {"Length501", std::string(501, 'c'), {"Compatibility must be at most 500 characters (got 501)"}},
      {"Empty", "", {"Compatibility, if provided, must not be empty"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    parser::ParsedSkill skill = good();
    skill.frontmatter.compatibility = c.compatibility;
    EXPECT_EQ(validate_skill(skill).errors, c.errors);
  }
}

TEST(ValidateSkillTest, ChecksTheDirectoryName) {
  struct Case {
    std::string_view name;
    std::filesystem::path path;
    Texts errors;
  };
  // A trailing separator or a final "." still matches the name, and the comparison is
  // case-sensitive. A path ending in "..", the root, an empty path and a final component that is
  // not UTF-8 all produce no directory error.
  const std::vector<Case> cases = {
      {"Matches", "skills/pdf-tools", {}},
      {"TrailingSeparator", "skills/pdf-tools/", {}},
      {"TrailingDot", "skills/pdf-tools/.", {}},
      {"Bare", "pdf-tools", {}},
      {"Differs", "skills/pdf", {"Directory name 'pdf' must match skill name 'pdf-tools'"}},
      {"DiffersInCase", "skills/PDF-tools", {"Directory name 'PDF-tools' must match skill name 'pdf-tools'"}},
      {"EndsInParent", "skills/pdf-tools/..", {}},
      {"Root", "/", {}},
      {"Empty", "", {}},
      {"NotUtf8", "skills/pdf-\xFF", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    parser::ParsedSkill skill = good();
    skill.path = c.path;
    EXPECT_EQ(validate_skill(skill).errors, c.errors);
  }
}

TEST(ValidateSkillTest, WarnsAboutTheBody) {
  struct Case {
    std::string_view name;
    std::string body;
    Texts warnings;
  };
  // The token warning fits a byte count divided by four with integer division: 20003 gives 5000,
  // not over the limit, while 20004 gives 5001. A final line feed adds no line, yet 501 bare line
  // feeds count as 501 lines.
  const std::vector<Case> cases = {
      {"Empty", "", {std::string(kEmptyBody)}},
      {"Bytes20003", std::string(20003, 'x'), {}},
      {"Bytes20004",
       std::string(20004, 'x'),
       {"SKILL.md body is approximately 5001 tokens, recommended to keep under 5000. Consider moving detailed content "
        "to references/"}},
      {"Lines500", lines(500), {}},
      {"Lines500WithFinalLineFeed", lines(500) + "\n", {}},
      {"Lines501",
       lines(501),
       {"SKILL.md body is 501 lines, recommended to keep under 500. Move detailed reference material to separate "
        "files."}},
      {"BlankLinesCount",
       std::string(501, '\n'),
       {"SKILL.md body is 501 lines, recommended to keep under 500. Move detailed reference material to separate "
        "files."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    parser::ParsedSkill skill = good();
    skill.body = c.body;
    const SkillValidationResult result = validate_skill(skill);
    EXPECT_EQ(result.warnings, c.warnings);
    // Body findings are warnings only, so the skill stays valid.
    EXPECT_TRUE(result.valid);
  }
}

TEST(ValidateSkillTest, ListsErrorsAndWarningsInTheOrderOfTheChecks) {
  parser::ParsedSkill skill = good();
  skill.frontmatter.name = "Bad--Name";
  skill.frontmatter.description = "Extracts tables";
  skill.frontmatter.compatibility = "";
  skill.path = "skills/other";
  skill.body = "";
  const SkillValidationResult result = validate_skill(skill);
  // 'Bad--Name' is 9 characters, so there is no length error; the directory mismatch comes after
  // compatibility, and the missing hint precedes the empty-body warning.
  EXPECT_EQ(result, (SkillValidationResult{false,
                                           {std::string(kPattern), std::string(kHyphens), std::string(kUpper),
                                            "Compatibility, if provided, must not be empty",
                                            "Directory name 'other' must match skill name 'Bad--Name'"},
                                           {std::string(kWhen), std::string(kEmptyBody)}}));
}

TEST(ValidateSkillTest, RunsOnSeveralThreadsAtOnce) {
  std::vector<SkillValidationResult> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Each thread writes only its own slot, so no result is shared; even slots get a valid name
    // and odd ones a leading hyphen.
    threads.emplace_back([&results, i] { results[i] = validate_skill(good(i % 2 == 0 ? "pdf-tools" : "-bad")); });
  }
  // Joining every thread before reading makes all results visible to the checks below.
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].valid, i % 2 == 0);
}

}  // namespace
}  // namespace agent_skills::validate
