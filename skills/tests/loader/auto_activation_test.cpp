/*
 * Tests how AutoActivationContext gathers keywords from free text, and how find_relevant_skills
 * picks registered skills by keywords, languages and project files. Keyword extraction is checked
 * case by case from a table. Selection is checked against a small registry built in a fixture,
 * with results sorted so registry order matters only in the test about order.
 */
#include "agent_skills/loader/auto_activation.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_skills::loader {
namespace {

using Words = std::vector<std::string>;

TEST(WithKeywordsTest, KeepsTheWordsThatDescribeARequest) {
  struct Case {
    std::string_view name;
    std::string_view text;
    Words keywords;
  };
  // The cases fix the rules. Text is lower-cased and split on Unicode white space, and punctuation
  // is stripped from word ends but kept inside. Stop words and repeats are dropped, and a word
  // needs at least four bytes: "été" (5 bytes) stays, while "abc" and "PDF" go.
  const std::vector<Case> cases = {
      {"Example", "Please convert this PDF file, with care!", {"please", "convert", "file", "care"}},
      {"OnlyPunctuation", "--- ... !!!!", {}},
      {"PunctuationInsideKept", "(state-machine) e.g. don't", {"state-machine", "don't"}},
      {"StopWordsDropped", "Would you SHOULD about them", {"them"}},
      {"RepeatsDropped", "tables TABLES Tables. tables", {"tables"}},
      {"FourBytesKept", "docs pdfs abc", {"docs", "pdfs"}},
      {"BytesNotCharacters", "été \xC3\xA9t\xC3\xA9s", {"été", "étés"}},
      {"UnicodeLowerCase", "STRASSE Ünïcödé", {"strasse", "ünïcödé"}},
      {"UnicodeWhiteSpace",
       "alpha\u3000beta\u00a0gamma\tdelta\nepsilon",
       {"alpha", "beta", "gamma", "delta", "epsilon"}},
      {"UnicodePunctuationStripped", "«quote» ¿qué? ¡sí!", {"quote", "qué"}},
      {"DigitsAreKept", "2024 v1.2.3", {"2024", "v1.2.3"}},
      {"Empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AutoActivationContext{}.with_keywords(c.text).keywords, c.keywords);
  }
}

TEST(WithKeywordsTest, AddsAfterWhatItHeldAndNothingTwice) {
  AutoActivationContext context;
  context.keywords = {"first"};
  context.languages = {"rust"};
  // with_keywords is called on an rvalue and returns the updated context, so the test moves the
  // context in and assigns it back.
  context = std::move(context).with_keywords("Please convert this PDF file");
  context = std::move(context).with_keywords("Please convert this PDF file, first");
  // New words follow those already held. "first" and every word repeated by the second call are
  // not added again, and languages is left untouched.
  EXPECT_EQ(context.keywords, (Words{"first", "please", "convert", "file"}));
  EXPECT_EQ(context.languages, (Words{"rust"}));
}

class FindRelevantSkillsTest : public ::testing::Test {
 protected:
  // Registers a skill from the user source with a non-empty body; ASSERT_TRUE ends the test if the
  // registry refuses it.
  void add(std::string name, std::string description) {
    parser::ParsedSkill skill;
    skill.frontmatter.name = std::move(name);
    skill.frontmatter.description = std::move(description);
    skill.body = "body";
    ASSERT_TRUE(registry_.register_skill(std::move(skill), registry::SkillSource::user()));
  }
  // Sorted so each case can list the expected names alphabetically, whatever order
  // find_relevant_skills gives.
  Words find(const AutoActivationContext& context) const {
    Words names = find_relevant_skills(registry_, context);
    std::sort(names.begin(), names.end());
    return names;
  }

  // One hint list of a context and the names it must select.
  struct Case {
    std::string_view name;
    Words hints;
    Words selected;
  };
  // Runs each case with its hints in the list `field` of an otherwise empty context.
  void expect_selected(const std::vector<Case>& cases, Words AutoActivationContext::*field) const {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      AutoActivationContext context;
      context.*field = c.hints;
      EXPECT_EQ(find(context), c.selected);
    }
  }

  // Allows 20 activated skills; these tests only register and never activate.
  registry::SkillRegistry registry_{20};
};

// Keywords are looked for in descriptions only. "helper" appears only in a name and selects
// nothing. "documents" picks pdf-tools, whose description has it, not documents-helper, whose name
// has it.
TEST_F(FindRelevantSkillsTest, SelectsByKeywordInTheDescriptionOnly) {
  add("pdf-tools", "Use for pdf documents");
  add("documents-helper", "Use for spreadsheets");
  expect_selected(
      {
          {"WholeWord", {"documents"}, {"pdf-tools"}},
          {"LongerWordMisses", {"documentation"}, {}},
          {"NameNotSearched", {"helper"}, {}},
          {"KeywordLowerCased", {"PDF"}, {"pdf-tools"}},
          {"AnyKeyword", {"nothing", "spreadsheets"}, {"documents-helper"}},
          {"EmptyKeywordSelectsAll", {""}, {"documents-helper", "pdf-tools"}},
          {"NoKeywords", {}, {}},
      },
      &AutoActivationContext::keywords);
}

// Languages are lower-cased and widened by aliases. "rb" reaches a description with "Ruby", "tsx"
// a name with "typescript", and "py" the word "Python". "cobol" appears nowhere and selects
// nothing.
TEST_F(FindRelevantSkillsTest, SelectsByLanguageOrItsAlias) {
  add("gem-helper", "Use when writing Ruby gems");
  add("typescript-tools", "Use for type checks");
  add("snake", "Use when writing Python scripts");
  add("plain", "Use for prose");
  expect_selected(
      {
          {"AliasInDescription", {"rb"}, {"gem-helper"}},
          {"AliasInName", {"tsx"}, {"typescript-tools"}},
          {"DirectlyContained", {"py"}, {"snake"}},
          {"LanguageLowerCased", {"RUBY"}, {"gem-helper"}},
          {"UpperCaseAlias", {"RB"}, {"gem-helper"}},
          {"NoAliasNoMatch", {"cobol"}, {}},
      },
      &AutoActivationContext::languages);
}

// Project files are lower-cased and mapped to terms searched in names and descriptions:
// "package.json" selects the skill named "javascript". A path with a folder in front, and an
// unknown file, select nothing.
TEST_F(FindRelevantSkillsTest, SelectsByProjectFile) {
  add("javascript", "Use for bundling");
  add("containers", "Use when building Docker images");
  add("cargo-helper", "Use when writing rust crates");
  add("gopher", "Use for go modules");
  expect_selected(
      {
          {"NameEqualsTerm", {"package.json"}, {"javascript"}},
          {"DescriptionContainsTerm", {"Dockerfile"}, {"containers"}},
          {"FileLowerCased", {"Cargo.toml"}, {"cargo-helper"}},
          {"GoModule", {"go.mod"}, {"gopher"}},
          {"PathMatchesNothing", {"web/package.json"}, {}},
          {"UnknownFile", {"Makefile"}, {}},
      },
      &AutoActivationContext::project_files);
}

// Several hints match rust-tools and "prose" matches other. The unsorted result must still give
// each name once, in the order registry list() gives.
TEST_F(FindRelevantSkillsTest, GivesEachNameOnceInTheOrderOfTheList) {
  add("rust-tools", "Use when writing rust");
  add("other", "Use for prose");
  AutoActivationContext context;
  context.languages = {"rs", "rust"};
  context.keywords = {"rust", "prose"};
  context.project_files = {"cargo.toml"};
  Words expected;
  for (const auto& item : registry_.list()) expected.push_back(item.name);
  EXPECT_EQ(find_relevant_skills(registry_, context), expected);
}

// Nothing is selected when the registry is empty, even with keywords, or when the context holds no
// hints.
TEST_F(FindRelevantSkillsTest, AnEmptyRegistryOrContextSelectsNothing) {
  EXPECT_TRUE(find(AutoActivationContext{}.with_keywords("convert documents")).empty());
  add("pdf-tools", "Use for pdf documents");
  EXPECT_TRUE(find(AutoActivationContext{}).empty());
}

}  // namespace
}  // namespace agent_skills::loader
