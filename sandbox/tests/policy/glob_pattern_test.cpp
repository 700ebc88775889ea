#include "agent_sandbox/policy/glob_pattern.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_sandbox::policy {
namespace {

struct MatchCase {
  std::string_view name;
  std::string pattern;
  std::string text;
  bool matches;
};

TEST(GlobPatternTest, MatchesWholeTextsByTheWildcardRules) {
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
    const auto pattern = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(pattern.has_value());
    EXPECT_EQ(pattern->matches(c.text), c.matches);
  }
}

TEST(GlobPatternTest, UnclosedBracketIsNoPattern) {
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
