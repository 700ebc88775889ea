/*
 * Tests the text-level helpers the parser is built on. They share one idea of the top level:
 * outside parentheses, brackets and quoted strings. A stray closer drives the depth negative and
 * keeps later text off the top level until an opener brings the depth back to zero. The cases
 * probe quoting, stray closers and bytes outside ASCII.
 */
#include "agent_dag/condition/scanner.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_dag::condition {
namespace {

TEST(ScannerTest, SplitsAtTheLeftmostTopLevelOperator) {
  struct Case {
    std::string_view text;
    std::string_view left;
    CompareOp op;
    std::string_view right;
  };
  // Two-character operators win over one, so a<=>b splits at <=. a => b splits at > because
  // neither => nor a single = is an operator. The in operator takes exactly one space on each
  // side, so any extra spaces stay in the pieces. Sides are not trimmed and may be empty, and
  // bytes outside ASCII are ordinary characters.
  const std::vector<Case> cases = {
      {"a == 1", "a ", CompareOp::Eq, " 1"},
      {"a != 1", "a ", CompareOp::Ne, " 1"},
      {"a > 1", "a ", CompareOp::Gt, " 1"},
      {"a < 1", "a ", CompareOp::Lt, " 1"},
      {"a >= 1", "a ", CompareOp::Ge, " 1"},
      {"a <= 1", "a ", CompareOp::Le, " 1"},
      {"a in [1]", "a", CompareOp::In, "[1]"},
      {"a  in  [1]", "a ", CompareOp::In, " [1]"},
      {"a==b==c", "a", CompareOp::Eq, "b==c"},
      {"a => b", "a =", CompareOp::Gt, " b"},
      {"a<=>b", "a", CompareOp::Le, ">b"},
      {"x in [1, 2] == true", "x", CompareOp::In, "[1, 2] == true"},
      {"x == ')'", "x ", CompareOp::Eq, " ')'"},
      {"'a == b' != c", "'a == b' ", CompareOp::Ne, " c"},
      {"\"it's\" == x", "\"it's\" ", CompareOp::Eq, " x"},
      {"\"'\" == '\"'", "\"'\" ", CompareOp::Eq, " '\"'"},
      {"a)(== 1", "a)(", CompareOp::Eq, " 1"},
      {"len(a == b) > 2", "len(a == b) ", CompareOp::Gt, " 2"},
      {"[1 == 2] == x", "[1 == 2] ", CompareOp::Eq, " x"},
      {"== 1", "", CompareOp::Eq, " 1"},
      {"a ==", "a ", CompareOp::Eq, ""},
      {"\xC3\xA9 == 1", "\xC3\xA9 ", CompareOp::Eq, " 1"},
      {"\xE2\x89\xA0 < 1", "\xE2\x89\xA0 ", CompareOp::Lt, " 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto split = split_comparison(c.text);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(*split, (ComparisonSplit{c.left, c.op, c.right}));
  }
}

TEST(ScannerTest, FindsNoOperatorOutsideTopLevel) {
  // There is no split when the only operator sits inside brackets, parentheses or quotes, when in
  // lacks a space on either side, or when a stray closer before it leaves the depth below zero, as
  // in a) == 1.
  const std::vector<std::string_view> texts = {
      "",          "a",         "(a == 1)", "not(a > 1)", "'a == 1'", "\"x < y\"", "[a, b == c]",
      "a in[1]",   "a.in.b",    "a = b",    "a ! b",      "a) == 1",  "]a == 1",   "x in",
      "'a' '== b'",
  };
  for (const auto text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(split_comparison(text).has_value());
  }
}

// The text for In includes its spaces, matching how split_comparison finds it.
TEST(ScannerTest, NamesEachOperatorByItsText) {
  const std::vector<std::pair<CompareOp, std::string_view>> texts = {
      {CompareOp::Eq, "=="}, {CompareOp::Ne, "!="}, {CompareOp::Gt, ">"},   {CompareOp::Lt, "<"},
      {CompareOp::Ge, ">="}, {CompareOp::Le, "<="}, {CompareOp::In, " in "},
  };
  for (const auto& [op, text] : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(to_text(op), text);
  }
}

TEST(ScannerTest, CutsAtTopLevelCommasOnly) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> pieces;
  };
  // Cutting never drops a piece: empty text gives one empty piece, and n commas give n+1 pieces.
  // Pieces keep their spaces. Braces are not nesting, so a JSON object is cut at its inner comma.
  const std::vector<Case> cases = {
      {"", {""}},
      {"a", {"a"}},
      {"a, b", {"a", " b"}},
      {"a,", {"a", ""}},
      {",", {"", ""}},
      {"a, b, c", {"a", " b", " c"}},
      {"f(a, b), c", {"f(a, b)", " c"}},
      {"[1, 2], 3", {"[1, 2]", " 3"}},
      {"'a, b', \"c, d\"", {"'a, b'", " \"c, d\""}},
      {"{\"a\": 1, \"b\": 2}", {"{\"a\": 1", " \"b\": 2}"}},
      // After a stray ")" no comma is at top level until a "(" brings the depth back to zero.
      {"a), b, (c", {"a), b, (c"}},
      {"a), (b, c", {"a), (b", " c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_top_level_commas(c.text), c.pieces);
  }
}

// The pieces keep their leading space. On failure the message counts the comma pieces, so empty
// text reports 1 and three commas report 4.
TEST(ScannerTest, SplitsTwoArgumentsOrCountsThePieces) {
  const auto pair = split_two_args("a == 1, or(b, c)");
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->first, "a == 1");
  EXPECT_EQ(pair->second, " or(b, c)");

  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"", "expected exactly two arguments, got 1"},
      {"a", "expected exactly two arguments, got 1"},
      {"a, b, c", "expected exactly two arguments, got 3"},
      {",,,", "expected exactly two arguments, got 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = split_two_args(c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, agent_proto::FrameworkErrorCode::BindingParseError);
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(ScannerTest, RecognisesCallFormsByTheirStartAndEnd) {
  struct Case {
    std::string_view text;
    std::string_view keyword;
    std::optional<std::string_view> argument;
  };
  // The keyword matches case-sensitively and may be followed only by white space, Unicode
  // included, before the opening parenthesis. The text must end in a closing parenthesis. The
  // argument runs between the two without checking that they pair, so not(a) == not(b) yields a)
  // == not(b.
  const std::vector<Case> cases = {
      {"not(a)", "not", "a"},
      {"not (a)", "not", "a"},
      {"not\t\xE3\x80\x80(a)", "not", "a"},
      {"not()", "not", ""},
      {"not( a )", "not", " a "},
      {"not(a) == not(b)", "not", "a) == not(b"},
      {"and(a, b)", "and", "a, b"},
      {"len(len(x))", "len", "len(x)"},
      {"not", "not", std::nullopt},
      {"not(", "not", std::nullopt},
      {"not)", "not", std::nullopt},
      {"not(a) == true", "not", std::nullopt},
      {"nota(b)", "not", std::nullopt},
      {"NOT(a)", "not", std::nullopt},
      {"andy(a, b)", "and", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(call_form_argument(c.text, c.keyword), c.argument);
  }
}

TEST(ScannerTest, ReportsOnlyCallsOfUnknownNames) {
  constexpr std::array<std::string_view, 5> kKnown = {"not", "and", "or", "is_empty", "len"};
  struct Case {
    std::string_view text;
    std::optional<std::string> name;
  };
  // A name is reported only when an identifier is directly followed by a parenthesis whose
  // matching closer ends the trimmed text. f(a) + g(b), f(a)(b), a quote swallowing the closer, a
  // space before the parenthesis, and a dotted name all give nothing.
  const std::vector<Case> cases = {
      {"foo(x)", "foo"},
      {"  foo(x)  ", "foo"},
      {"NOT(x)", "NOT"},
      {"f_1(a, (b))", "f_1"},
      {"g(')')", "g"},
      {"not(x)", std::nullopt},
      {"len(x)", std::nullopt},
      {"foo (x)", std::nullopt},
      {"f(a) + g(b)", std::nullopt},
      {"f(a)(b)", std::nullopt},
      {"f(a", std::nullopt},
      {"f(')", std::nullopt},
      {"(x)", std::nullopt},
      {"foo", std::nullopt},
      {"a.b(x)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(leading_unknown_call_name(c.text, kKnown), c.name);
  }
  // The known list is a parameter. With only len known, is_empty counts as unknown, which is how
  // operand position refuses other functions.
  constexpr std::array<std::string_view, 1> kOperand = {"len"};
  EXPECT_EQ(leading_unknown_call_name("is_empty(a)", kOperand), std::optional<std::string>("is_empty"));
}

TEST(ScannerTest, TellsIdentifiersAndDigitRuns) {
  struct Case {
    std::string_view text;
    bool identifier;
    bool digits;
  };
  // Identifiers are ASCII letters, digits and underscores that do not start with a digit. Digit
  // runs are one or more ASCII digits with no sign.
  const std::vector<Case> cases = {
      {"a", true, false},   {"_", true, false},    {"A_1", true, false}, {"exists", true, false},
      {"1a", false, false}, {"", false, false},    {"0", false, true},   {"007", false, true},
      {"+1", false, false}, {"a-b", false, false}, {"\xC3\xA9", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_identifier(c.text), c.identifier);
    EXPECT_EQ(is_digit_run(c.text), c.digits);
  }
}

TEST(ScannerTest, ScansBalance) {
  struct Case {
    std::string_view text;
    std::int64_t parentheses;
    std::int64_t brackets;
    std::optional<char> stray;
    bool open_quote;
  };
  // Depths are net counts and may end negative. first_stray_closer records the first closer that
  // drove its depth below zero, so )( ends balanced yet still reports one. Inside a string only
  // its own quote kind matters, and a doubled quote closes the string and reopens it.
  const std::vector<Case> cases = {
      {"f(a, [b])", 0, 0, std::nullopt, false},
      {"a)", -1, 0, ')', false},
      {"a])", -1, -1, ']', false},
      {"(a", 1, 0, std::nullopt, false},
      {"[a", 0, 1, std::nullopt, false},
      {"('a", 1, 0, std::nullopt, true},
      {"x == ')'", 0, 0, std::nullopt, false},
      {"x == \"'\"", 0, 0, std::nullopt, false},
      {"'it''s'", 0, 0, std::nullopt, false},
      {"'it's'", 0, 0, std::nullopt, true},
      {")(", 0, 0, ')', false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const BalanceScan scan = scan_balance(c.text);
    EXPECT_EQ(scan.parenthesis_depth, c.parentheses);
    EXPECT_EQ(scan.bracket_depth, c.brackets);
    EXPECT_EQ(scan.first_stray_closer, c.stray);
    EXPECT_EQ(scan.open_quote, c.open_quote);
  }
}

}  // namespace
}  // namespace agent_dag::condition
