/*
 * Checks GlobPattern::compile, matches and covers. A pattern must match the whole text,
 * case-sensitively: "?" takes one character, "*" any run including slashes and leading dots, and a
 * bracket class one character from a set or range. An option lets a "**" that forms a whole path
 * component also match zero components. A bracket left unclosed makes compile return no value, and
 * covers then accepts only the identical text.
 */
#include "agent_sandbox/policy/glob_pattern.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_sandbox::policy {
namespace {

// One pattern, one text and whether it should match, shared by the matching and covers tests.
struct MatchCase {
  std::string_view name;
  std::string pattern;
  std::string text;
  bool matches;
};

// A character is one UTF-8 sequence, so "?" takes two bytes in the "caf?" case, while a byte that
// is not valid UTF-8 counts as one character by itself. Stars backtrack: against "aab", the star
// in "*ab" must end up taking only the first "a".
TEST(GlobPatternTest, MatchesWholeTextsByTheWildcardRules) {
  // A "]" right after "[" or "[!" is a member, not the class end. "-" at either edge is literal,
  // and a reversed range such as "z-a" holds nothing. "?" and "*" inside brackets are literal, and
  // "!" outside brackets is plain text.
  const std::vector<MatchCase> cases = {
      {"LiteralEqual", "abc", "abc", true},
      {"LiteralDiffers", "abc", "abd", false},
      {"LiteralIsWhole", "abc", "abcd", false},
      {"LiteralPrefixOnly", "abc", "ab", false},
      {"CaseSensitive", "ABC", "abc", false},
      {"EmptyMatchesEmpty", "", "", true},
      {"EmptyMatchesNothingElse", "", "a", false},
      {"QuestionIsOneCharacter", "a?c", "abc", true},
      {"QuestionNeedsOne", "a?c", "ac", false},
      {"QuestionNotTwo", "a?c", "abbc", false},
      {"QuestionMatchesSlash", "a?c", "a/c", true},
      {"QuestionMatchesOneCodePoint", "caf?", "caf\xC3\xA9", true},
      {"StarMatchesEmpty", "*", "", true},
      {"StarCrossesSlashes", "/data/*", "/data/x/y/z", true},
      {"StarAfterSlashMayBeEmpty", "/data/*", "/data/", true},
      {"StarKeepsTheLiteralPrefix", "/data/*", "/datax", false},
      {"StarMatchesLeadingDot", "*", ".hidden", true},
      {"StarSuffix", "*.txt", "a.b.txt", true},
      {"StarSuffixAlone", "*.txt", ".txt", true},
      {"StarSuffixMissing", "*.txt", "a.txt.bak", false},
      {"StarsInOrder", "a*b*c", "axxbyyc", true},
      {"StarsOutOfOrder", "a*b*c", "acb", false},
      {"StarBacktracks", "*ab", "aab", true},
      {"StarBacktracksFar", "*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"RepeatedStars", "a**c", "abbc", true},
      {"ClassMember", "[abc]", "b", true},
      {"ClassNonMember", "[abc]", "d", false},
      {"ClassIsOneCharacter", "[abc]", "ab", false},
      {"Range", "[a-c]x", "bx", true},
      {"RangeOutside", "[a-c]x", "dx", false},
      {"NegatedRange", "[!a-c]", "d", true},
      {"NegatedRangeMember", "[!a-c]", "b", false},
      {"ClosingBracketFirst", "[]]", "]", true},
      {"ClosingBracketFirstAmongOthers", "[]a]", "a", true},
      {"NegatedClosingBracket", "[!]]", "a", true},
      {"NegatedClosingBracketMember", "[!]]", "]", false},
      {"DashLast", "[a-]", "-", true},
      {"DashFirst", "[-a]", "-", true},
      {"ReversedRangeMatchesNothing", "[z-a]", "m", false},
      {"BracketedQuestion", "[?]", "?", true},
      {"BracketedQuestionIsLiteral", "[?]", "x", false},
      {"BracketedStar", "[*]", "*", true},
      {"SlashInClass", "a[/]b", "a/b", true},
      {"ExclamationOutsideClass", "a!", "a!", true},
      {"WildcardTextTakenLiterally", "/data/x", "/data/*", false},
      {"StarMatchesAStarInText", "/data/*", "/data/*", true},
      {"QuestionMatchesAStarInText", "a?", "a*", true},
      {"InvalidUtf8ByteIsOneCharacter", "a?c", "a\xFF" "c", true},
      {"InvalidUtf8ByteEqualsItself", "a\xFF", "a\xFF", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every pattern here is valid, so compile must succeed before matching is checked.
    const auto pattern = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(pattern.has_value());
    EXPECT_EQ(pattern->matches(c.text), c.matches);
  }
}

struct OptionCase {
  std::string_view name;
  std::string pattern;
  std::string text;
  bool with_option;
  bool without_option;
};

TEST(GlobPatternTest, WholeComponentDoubleStarMatchesZeroComponentsOnlyWithTheOption) {
  const std::vector<OptionCase> cases = {
      {"ZeroComponentsInside", "/data/**/x", "/data/x", true, false},
      {"OneComponentInside", "/data/**/x", "/data/a/x", true, true},
      {"SeveralComponentsInside", "/data/**/x", "/data/a/b/c/x", true, true},
      {"ZeroComponentsAtTheStart", "**/x", "x", true, false},
      {"SeveralComponentsAtTheStart", "**/x", "a/b/x", true, true},
      {"RunMustEndAtASeparator", "/data/**/x", "/data/ax", false, false},
      {"RunMustEndAtASeparatorAtTheStart", "**/x", "ax", false, false},
      {"PartOfAComponentDoesNotCount", "/data/a**/x", "/data/x", false, false},
      {"ThreeStarsAreOneStar", "/data/***/x", "/data/x", false, false},
      {"TrailingDoubleStarNeedsTheSeparator", "/data/**", "/data", false, false},
      {"TrailingDoubleStarMatchesBelow", "/data/**", "/data/a/b", true, true},
      {"ClassedSlashIsNoBoundary", "/data[/]**/x", "/data/x", false, false},
      {"TwoDoubleStarsBothEmpty", "/a/**/**/b", "/a/b", true, false},
      {"TwoDoubleStarsSeveral", "/a/**/b/**/c", "/a/x/b/y/z/c", true, true},
      {"TwoDoubleStarsSecondEmpty", "/a/**/b/**/c", "/a/x/y/b/c", true, false},
      {"DoubleStarThenStar", "/a/**/*.csv", "/a/r.csv", true, false},
      {"DoubleStarThenStarDeep", "/a/**/*.csv", "/a/x/y/r.csv", true, true},
      {"DoubleStarBacktracksOverSeparators", "/a/**/b/c", "/a/b/b/b/c", true, true},
      {"DoubleStarFailsWithoutTheTail", "/a/**/b/c", "/a/b/b/b/d", false, false},
      {"StarAfterDoubleStarTakesOver", "**/a*b", "x/y/aab", true, true},
      {"LongPathOfSeparatorsNoMatch", "**/a*a*a*a*b", "a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto widened = GlobPattern::compile(c.pattern, GlobOptions{.double_star_matches_zero_components = true});
    const auto plain = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(widened.has_value());
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(widened->matches(c.text), c.with_option);
    EXPECT_EQ(plain->matches(c.text), c.without_option);
    // covers takes the same options and must agree with matches in both settings.
    EXPECT_EQ(covers(c.pattern, c.text, GlobOptions{.double_star_matches_zero_components = true}), c.with_option);
    EXPECT_EQ(covers(c.pattern, c.text), c.without_option);
  }
}

TEST(GlobPatternTest, UnclosedBracketIsNoPattern) {
  // Because "]" right after "[" or "[!" is a member, "[]", "[!]" and "[]a" have no closing bracket
  // and do not compile.
  for (const std::string_view text : {"[", "[abc", "/data/[a-z", "[]", "[!]", "a[!", "[]a"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(GlobPattern::compile(text).has_value());
  }
}

TEST(GlobPatternTest, CoversIdenticalTextsAndPatternMatches) {
  const std::vector<MatchCase> cases = {
      {"Identical", "/data/report.csv", "/data/report.csv", true},
      {"PatternCoversLiteral", "/data/*", "/data/report.csv", true},
      {"LiteralDoesNotCoverPattern", "/data/report.csv", "/data/*", false},
      {"InvalidPatternCoversItsText", "/data/[a", "/data/[a", true},
      {"InvalidPatternCoversNothingElse", "/data/[a", "/data/a", false},
      {"NarrowerPatternDoesNotCoverWider", "/data/x*", "/data/*", false},
      {"WiderPatternCoversNarrower", "/data/*", "/data/x*", true},
      {"HostPattern", "*.example.com", "api.example.com", true},
      {"HostPatternIsWhole", "*.example.com", "api.example.com.evil", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(covers(c.pattern, c.text), c.matches);
  }
}

}  // namespace
}  // namespace agent_sandbox::policy
