/*
 * Drives the condition parser end to end through parse and checks both what it accepts and the
 * exact refusal it gives for each kind of bad text. Balance and quoting are checked before
 * anything else, as the stray-closer cases show. The helpers build long texts for the nesting
 * bound. expect_refusals asserts that each refusal is a non-retryable BindingParseError with no
 * details and the expected message. parse_operand, parse_list_literal and parse_bool are also
 * checked on their own.
 */
#include "agent_dag/condition/parser.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_dag::condition {
namespace {

// Joins `times` copies of piece. Reserving first avoids regrowth when the nesting tests build
// texts of 100000 copies.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// `times` nested calls of `function` around `inner`.
std::string nested(std::string_view function, std::size_t times, std::string_view inner) {
  // For example, nested("not", 2, "a") gives not(not(a)), which is two levels deep.
  return repeated(std::string(function) + "(", times) + std::string(inner) + repeated(")", times);
}

// One expected refusal: a label for the trace, the text to parse, and the exact message it must
// produce.
struct Refusal {
  std::string name;
  std::string text;
  std::string message;
};

void expect_refusals(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    // Only the first 80 characters go into the trace, so the 100000-level texts stay readable.
    SCOPED_TRACE(c.name + ": " + c.text.substr(0, 80));
    const auto result = parse(c.text);
    // ASSERT returns from the helper and skips the later cases, so error() is never read on a
    // success.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, agent_proto::FrameworkErrorCode::BindingParseError);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_FALSE(result.error().details.has_value());
    EXPECT_FALSE(result.error().retryable);
  }
}

TEST(ParserTest, AcceptsEveryFormOfCondition) {
  // Every text must parse. 1e400, inf and NaN show that out-of-range or non-finite numbers still
  // count as operands, and len may wrap another len.
  const std::vector<std::string> texts = {
      // A bare operand is a condition.
      "a", "a.b.0", "_x.y_1", "$.x", "$.0", "$.a.b.12", "true", "false", "null", "5", "1.5", "-2", ".5", "5.",
      "1e3", "inf", "NaN", "-Infinity", "1e400", "'x'", "\"x\"", "''", "\"\"", "[1, 2]", "[]", "[ ]",
      "[a.b, [1, 'q'], $.x, len(y)]", "len(a)", "len(len(a))", "len ( a )",
      // Function forms.
      "not(a)", "not (a)", "not(not(a))", "and(a, b)", "or(a == 1, not(b))", "and(or(a, b), is_empty(c))",
      "is_empty(a)", "is_empty(len(a))", "is_empty([])",
      // Comparisons and membership.
      "a == 1", "a != 'x'", "a > 1", "a < 1", "a >= 1", "a <= 1", "len(a) > 2", "a.l.1 == 2", "$.x == b.c",
      "x in [1, 2]", "x in []", "x in [ ]", "a  in  [1]", "len(x) in [1, 'two', [3]]", "x == ')'",
      "x == \"it's\"", "x == '\"quoted\"'", "x == '\xC3\xA9'", "x == 'a, b'",
      // Presence.
      "a exists", "a.b  exists", "$.x exists", "len(a) exists", "a\texists",
      // A word ending in exists without white space before it is an operand.
      "a.exists", "aexists",
      // White space around the whole text is not part of it.
      "  a == 1  ", "\xE3\x80\x80not(a)\xC2\x85", "\n\tand(a,b)\r\n",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto result = parse(text);
    // On failure the parser's message is streamed, so the trace shows why the text was refused.
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
  }
}

// The first stray closer is reported with its character even when openers follow it. Unclosed
// openers are reported without a character, a parenthesis ahead of a bracket and either ahead of
// an open quote. Scanning knows about quotes, so a closer inside a string is ignored. In 'it's',
// the second apostrophe closes the string and the third opens a new one that never ends.
TEST(ParserTest, RefusesUnbalancedTextsBeforeAnythingElse) {
  expect_refusals({
      {"StrayParenthesis", "a)", "unbalanced parenthesis `)`"},
      {"StrayBracket", "a]", "unbalanced bracket `]`"},
      {"FirstStrayWins", "a] )", "unbalanced bracket `]`"},
      {"FirstStrayWinsParenthesis", ") ]", "unbalanced parenthesis `)`"},
      {"StrayBeforeOpener", ")(", "unbalanced parenthesis `)`"},
      {"OpenParenthesis", "(a", "unbalanced parenthesis"},
      {"OpenBracket", "[a", "unbalanced bracket"},
      {"ParenthesisBeforeBracket", "([a", "unbalanced parenthesis"},
      {"ParenthesisBeforeQuote", "('a", "unbalanced parenthesis"},
      {"BracketBeforeQuote", "['a", "unbalanced bracket"},
      {"OpenQuote", "x == 'a", "unterminated string literal"},
      {"OpenDoubleQuote", "x == \"a", "unterminated string literal"},
      {"QuoteInsideWord", "x == 'it's'", "unterminated string literal"},
      {"OtherQuoteIsOrdinary", "x == \"it's", "unterminated string literal"},
      {"StrayInsideQuotesIgnored", "x == ')' and )", "unbalanced parenthesis `)`"},
  });
}

// These refusals come after the balance check. Arguments are counted as comma pieces, so and()
// counts as one empty argument. An unknown name followed by a space is not a call, so the whole
// text falls through to the operand checks. A text that starts with not( and ends with ) is taken
// as a not call, which is why not(a) == not(b) is refused for its inner text a) == not(b.
TEST(ParserTest, RefusesMalformedConditions) {
  expect_refusals({
      {"Empty", "", "condition expression is empty"},
      {"WhiteSpaceOnly", " \t\n", "condition expression is empty"},
      {"UnicodeWhiteSpaceOnly", "\xE3\x80\x80\xC2\xA0", "condition expression is empty"},
      {"EmptyNot", "not()", "condition expression is empty"},
      {"BlankNot", "not( )", "condition expression is empty"},
      {"EmptySecondArgument", "and(a, )", "condition expression is empty"},
      {"EmptyFirstArgument", "or( , b)", "condition expression is empty"},
      {"AndOfOne", "and(a)", "expected exactly two arguments, got 1"},
      {"AndOfNone", "and()", "expected exactly two arguments, got 1"},
      {"AndOfThree", "and(a, b, c)", "expected exactly two arguments, got 3"},
      {"OrOfOne", "or(a)", "expected exactly two arguments, got 1"},
      {"NestedAndOfOne", "not(and(a))", "expected exactly two arguments, got 1"},
      {"UnknownFunction", "foo(a)", "unknown function `foo` (known: not, and, or, is_empty, len)"},
      {"UpperCaseNot", "NOT(a)", "unknown function `NOT` (known: not, and, or, is_empty, len)"},
      {"UnknownInsideAnd", "and(a, exists_in(b))",
       "unknown function `exists_in` (known: not, and, or, is_empty, len)"},
      {"SpaceBeforeParenthesis", "foo (a)", "invalid operand `foo (a)`"},
      {"Grouping", "(a == 1)", "invalid operand `(a == 1)`"},
      {"NotEqualsNot", "not(a) == not(b)", "invalid operand `a) == not(b`"},
      {"NotInOperand", "not(a) == true",
       "unknown function `not` in operand position (only `len` is allowed here)"},
      {"IsEmptyInOperand", "is_empty(a) == true",
       "unknown function `is_empty` in operand position (only `len` is allowed here)"},
      {"UnknownInList", "x in [1, foo(2)]",
       "unknown function `foo` in operand position (only `len` is allowed here)"},
      {"UnknownInsideLen", "len(bar(x)) > 1",
       "unknown function `bar` in operand position (only `len` is allowed here)"},
      {"MissingLeft", "== 1", "comparison is missing its left-hand side"},
      {"MissingBoth", "==", "comparison is missing its left-hand side"},
      {"MissingRight", "a ==", "comparison is missing its right-hand side"},
      {"InBeforeAnotherOperator", "x in [1] >", "list literal must be enclosed in `[...]`"},
      {"ChainedEquality", "a == b == c", "invalid operand `b == c`"},
      {"ArrowIsGreaterThan", "a => b", "invalid operand `a =`"},
      {"SingleEquals", "a = b", "invalid operand `a = b`"},
      {"InWithoutSpace", "a in[1]", "invalid operand `a in[1]`"},
      {"InThenEquality", "x in [1, 2] == true", "list literal must be enclosed in `[...]`"},
      {"InWithoutList", "x in 5", "list literal must be enclosed in `[...]`"},
      {"TrailingCommaInList", "x in [1,]", "operand is empty"},
      {"EmptyItemInList", "x in [, 1]", "operand is empty"},
      {"ExistsAlone", "exists", "`exists` requires a left-hand reference"},
      {"ExistsOfBadOperand", "1a exists", "invalid operand `1a`"},
      {"DoubledQuote", "x == 'it''s'", "string literal contains an unescaped matching quote"},
      {"TextAfterQuote", "x == 'a'b", "unterminated string literal"},
      {"InputWithoutPath", "$.", "`$.` reference requires a path"},
      {"InputEmptySegment", "$.a..b", "invalid `$.` path segment ``"},
      {"InputTrailingDot", "$.a.", "invalid `$.` path segment ``"},
      {"InputNegativeIndex", "$.a.-1 == 1", "invalid `$.` path segment `-1`"},
      {"InputBadFirstSegment", "$.1a", "invalid `$.` path segment `1a`"},
      {"DollarAlone", "$", "invalid operand `$`"},
      {"EmptySegment", "a..b", "invalid path segment `` in operand `a..b`"},
      {"TrailingDot", "a.", "invalid path segment `` in operand `a.`"},
      {"PlusIndex", "a.l.+1 == 2", "invalid path segment `+1` in operand `a.l.+1`"},
      {"SpaceInSegment", "a.b c", "invalid path segment `b c` in operand `a.b c`"},
      {"DigitFirst", "1a", "invalid operand `1a`"},
      {"LeadingDot", ".a", "invalid operand `.a`"},
      {"NonAsciiName", "\xC3\xA9 == 1", "invalid operand `\xC3\xA9`"},
      {"NonAsciiInsideName", "a\xC3\xA9" "b > 1", "invalid operand `a\xC3\xA9" "b`"},
      {"EmptyLen", "len() > 1", "operand is empty"},
      {"BlankLen", "len( ) > 1", "operand is empty"},
      {"EmptyLenInsideLen", "len(len())", "operand is empty"},
      {"EmptyIsEmpty", "is_empty()", "operand is empty"},
  });
}

// These three entry points trim surrounding white space and return only success or an error.
TEST(ParserTest, ChecksOperandsAndListsOnTheirOwn) {
  EXPECT_TRUE(parse_operand(" a.b ").has_value());
  EXPECT_TRUE(parse_list_literal(" [ ] ").has_value());
  EXPECT_TRUE(parse_bool("a exists").has_value());

  struct Case {
    std::string_view name;
    std::expected<void, agent_proto::FrameworkError> result;
    std::string_view message;
  };
  // parse_operand treats a whole comparison as one bad operand and does not split it.
  const std::vector<Case> cases = {
      {"EmptyOperand", parse_operand(""), "operand is empty"},
      {"ConditionIsNoOperand", parse_operand("a == 1"), "invalid operand `a == 1`"},
      {"NumberIsNoList", parse_list_literal("5"), "list literal must be enclosed in `[...]`"},
      {"HalfList", parse_list_literal("[1"), "list literal must be enclosed in `[...]`"},
      {"EmptyBool", parse_bool(""), "condition expression is empty"},
      // parse_bool skips the balance check that parse makes first.
      {"UnbalancedBool", parse_bool("a)"), "invalid operand `a)`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().message, c.message);
  }
}

// Every construct that nests (not, len, is_empty, lists and and) counts one level per wrapper: 128
// levels are accepted and 129 are refused. The is_empty case shows that a boolean wrapper and
// operand wrappers share one count, since is_empty around 127 lens passes and around 128 lens
// fails. The 100000-level texts must still end in the depth message and not in some other failure.
TEST(ParserTest, FollowsNestingToTheBoundAndRefusesDeeper) {
  const std::string too_deep = "condition is nested more than 128 levels deep";
  const std::vector<std::string> accepted = {
      nested("not", 128, "a"),
      nested("len", 128, "a"),
      nested("is_empty", 1, nested("len", 127, "a")),
      "x in " + repeated("[", 128) + "1" + repeated("]", 128),
      repeated("and(a, ", 128) + "b" + repeated(")", 128),
      repeated("or(not(a), ", 64) + "b" + repeated(")", 64),
  };
  for (const auto& text : accepted) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_TRUE(parse(text).has_value());
  }
  // HugeList is a bare operand with no comparison, so the bound applies to lists outside `in` too.
  expect_refusals({
      {"Not", nested("not", 129, "a"), too_deep},
      {"Len", nested("len", 129, "a"), too_deep},
      {"LenInComparison", nested("len", 129, "a") + " > 1", too_deep},
      {"IsEmptyAroundLen", nested("is_empty", 1, nested("len", 128, "a")), too_deep},
      {"List", "x in " + repeated("[", 129) + "1" + repeated("]", 129), too_deep},
      {"And", repeated("and(a, ", 129) + "b" + repeated(")", 129), too_deep},
      {"Huge", nested("not", 100000, "a"), too_deep},
      {"HugeList", repeated("[", 100000) + repeated("]", 100000), too_deep},
  });
}

}  // namespace
}  // namespace agent_dag::condition
