/*
 * Checks the helpers that read pieces of binding text: strip_quotes, call_argument,
 * split_first_comma and the two dotted-path splitters. Each test is a table or a few direct calls
 * whose expected results are exact, blanks included, so any change to trimming shows up.
 */
#include "agent_proto/binding/lexer.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_proto::binding {
namespace {

// strip_quotes trims white space, Unicode spaces included. It then removes one pair of quotes only
// when the first and last characters are the same quote, and it does not trim the inside again.
TEST(BindingLexerTest, StripsQuotesOnlyInMatchingPairs) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view stripped;
  };
  const std::vector<Case> cases = {
      {"SingleQuotes", "'name'", "name"},
      {"DoubleQuotes", "\"name\"", "name"},
      {"TrimsFirst", " \t'name'\n", "name"},
      {"InsideNotTrimmed", "' name '", " name "},
      {"EmptyInsideQuotes", "''", ""},
      {"LoneQuote", "'", "'"},
      {"MismatchedPair", "'name\"", "'name\""},
      {"OpeningOnly", "'name", "'name"},
      {"ClosingOnly", "name'", "name'"},
      {"OnlyOnePairRemoved", "''name''", "'name'"},
      {"Unquoted", "  name  ", "name"},
      {"UnicodeWhiteSpaceTrimmed", "\u3000'x'\u00A0", "x"},
      {"Empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_quotes(c.text), c.stripped);
  }
}

// call_argument needs the callee name at the very start and allows blanks before the opening
// parenthesis. It takes everything up to a closing parenthesis that ends the text, so an inner (x)
// stays. A longer name, a missing parenthesis or trailing text give nullopt.
TEST(BindingLexerTest, FindsTheArgumentOfACallForm) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view callee;
    std::optional<std::string_view> argument;
  };
  const std::vector<Case> cases = {
      {"Plain", "input(x)", "input", "x"},
      {"ArgumentNotTrimmed", "input( x )", "input", " x "},
      {"BlankBeforeParenthesis", "input \t(x)", "input", "x"},
      {"EmptyArgument", "input()", "input", ""},
      {"ToLastParenthesis", "input((x))", "input", "(x)"},
      {"OtherNamePrefix", "inputs(x)", "input", std::nullopt},
      {"NoParenthesis", "input", "input", std::nullopt},
      {"NoClosingParenthesis", "input(x", "input", std::nullopt},
      {"TextAfterClosingParenthesis", "input(x).y", "input", std::nullopt},
      {"OpeningParenthesisOnly", "input(", "input", std::nullopt},
      {"ClosingParenthesisOnly", "input)", "input", std::nullopt},
      {"NameNotAtStart", " input(x)", "input", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call_argument(c.text, c.callee), c.argument);
  }
}

TEST(BindingLexerTest, SplitsAtTheFirstCommaOnly) {
  auto [first, second] = split_first_comma("'t.v', default=[1,2]");
  EXPECT_EQ(first, "'t.v'");
  EXPECT_EQ(second, " default=[1,2]");
  auto [whole, none] = split_first_comma("r.items");
  EXPECT_EQ(whole, "r.items");
  EXPECT_FALSE(none.has_value());
  // A lone comma yields an empty first part and an empty but present second part, unlike r.items,
  // where the second part is absent.
  auto [empty, rest] = split_first_comma(",");
  EXPECT_EQ(empty, "");
  EXPECT_EQ(rest, "");
}

// Both splitters cut at every dot, keep empty and untrimmed segments, and put the first segment in
// agent. split_required_path returns nothing when the text has no dot, while split_optional_path
// then gives the whole text as agent and an empty path.
TEST(BindingLexerTest, SplitsDottedPaths) {
  using Path = std::vector<std::string>;
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string agent;
    Path field_path;
    bool has_dot;
  };
  const std::vector<Case> cases = {
      {"OneSegment", "agent", "agent", {}, false},
      {"TwoSegments", "agent.field", "agent", {"field"}, true},
      {"ManySegments", "a.b.c.0", "a", {"b", "c", "0"}, true},
      {"EmptySegmentsKept", "a..b.", "a", {"", "b", ""}, true},
      {"EmptyAgent", ".x", "", {"x"}, true},
      {"SegmentsNotTrimmed", " a . b ", " a ", {" b "}, true},
      {"Empty", "", "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DottedPath optional = split_optional_path(c.text);
    EXPECT_EQ(optional.agent, c.agent);
    EXPECT_EQ(optional.field_path, c.field_path);
    const auto required = split_required_path(c.text);
    ASSERT_EQ(required.has_value(), c.has_dot);
    if (required) {
      EXPECT_EQ(required->agent, c.agent);
      EXPECT_EQ(required->field_path, c.field_path);
    }
  }
}

}  // namespace
}  // namespace agent_proto::binding
