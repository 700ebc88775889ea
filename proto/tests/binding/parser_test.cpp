// The binding text grammar: BindingExpr::parse.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/binding/binding_expr.hpp"
#include "agent_proto/binding/debug_form.hpp"

namespace agent_proto {
namespace {

using binding::debug_form;

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(BindingParserTest, ReadsEachForm) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string debug;  // the expected expression, in its debug form
  };
  const std::vector<Case> cases = {
      {"FieldRef", "agent.field", R"(FieldRef { agent: "agent", field_path: ["field"] })"},
      {"FieldRefDeepPath", "fetch.items.0", R"(FieldRef { agent: "fetch", field_path: ["items", "0"] })"},
      {"TrimsUnicodeWhiteSpace", "\u00A0\u3000\t a.b \u2028\u0085", R"(FieldRef { agent: "a", field_path: ["b"] })"},
      {"KeepsOtherSpaceLikeCharacters", "\u200Ba.b\uFEFF", "FieldRef { agent: \"\\u{200b}a\", field_path: [\"b\\u{feff}\"] }"},
      {"DoubleDotGivesEmptySegment", "a..b", R"(FieldRef { agent: "a", field_path: ["", "b"] })"},
      {"LeadingDotGivesEmptyAgent", ".x", R"(FieldRef { agent: "", field_path: ["x"] })"},
      {"TrailingDotGivesEmptySegment", "a.", R"(FieldRef { agent: "a", field_path: [""] })"},
      {"FieldRefSegmentsNotTrimmed", "a . b", R"(FieldRef { agent: "a ", field_path: [" b"] })"},
      {"FieldRefKeepsQuotes", "'a.b'", R"(FieldRef { agent: "'a", field_path: ["b'"] })"},
      {"InputsIsNotAnInputCall", "inputs.x", R"(FieldRef { agent: "inputs", field_path: ["x"] })"},
      {"OnFailureWithBlankBeforeParenthesisIsFieldRef", "on_failure ('a').error",
       R"-(FieldRef { agent: "on_failure ('a')", field_path: ["error"] })-"},
      {"EachIndexWithArgumentIsFieldRef", "each_index(a.b)", R"-(FieldRef { agent: "each_index(a", field_path: ["b)"] })-"},

      {"InputWithBlanksAndQuotes", "  input( 'name' )  ", R"(Input { field: "name" })"},
      {"InputUnquoted", "input(name)", R"(Input { field: "name" })"},
      {"InputDoubleQuoted", R"(input("name"))", R"(Input { field: "name" })"},
      {"InputKeepsBlanksInsideQuotes", "input(' name ')", R"(Input { field: " name " })"},
      {"InputKeepsDots", "input('a.b')", R"(Input { field: "a.b" })"},
      {"InputEmpty", "input()", R"(Input { field: "" })"},
      {"InputEmptyQuotes", "input('')", R"(Input { field: "" })"},
      {"InputBlankBeforeParenthesis", "input ('x')", R"(Input { field: "x" })"},
      {"InputMismatchedQuotesKept", R"(input('x"))", R"(Input { field: "'x\"" })"},
      {"InputArgumentToLastParenthesis", "input(a)(b)", R"(Input { field: "a)(b" })"},

      {"LiteralNumberWithBlanks", "literal( 42 )", "Literal { value: Number(42) }"},
      {"LiteralFloatKeptFloat", "literal(3.0)", "Literal { value: Number(3.0) }"},
      {"LiteralNegative", "literal(-7)", "Literal { value: Number(-7) }"},
      {"LiteralString", R"(literal("a.b"))", R"(Literal { value: String("a.b") })"},
      {"LiteralNull", "literal(null)", "Literal { value: Null }"},
      {"LiteralObjectKeysSorted", R"(literal({"b":1,"a":[true,null]}))",
       R"(Literal { value: Object {"a": Array [Bool(true), Null], "b": Number(1)} })"},
      {"LiteralNestedToTheLimit", "literal(" + nested_arrays(128) + ")",
       "Literal { value: " + [] {
         std::string out;
         for (int i = 0; i < 127; ++i) out += "Array [";
         out += "Array []";
         for (int i = 0; i < 127; ++i) out += "]";
         return out;
       }() + " }"},

      {"Each", "each('tasks.items')", R"(Each { agent: "tasks", field_path: ["items"] })"},
      {"EachUnquotedDeep", "each(a.b.c)", R"(Each { agent: "a", field_path: ["b", "c"] })"},
      {"EachSegmentsNotTrimmed", "each(' a.b ')", R"(Each { agent: " a", field_path: ["b "] })"},
      {"EachIndex", "each_index()", "EachIndex"},
      {"EachCount", " each_count() ", "EachCount"},

      {"CollectCountKeepsDots", "collect_count(a.b)", R"(CollectCount { agent: "a.b" })"},
      {"CollectCountQuoted", "collect_count('r')", R"(CollectCount { agent: "r" })"},
      {"CollectWithWhere", "collect('r', where=score > 3)",
       R"(Collect { agent: "r", field_path: [], where_condition: Some("score > 3") })"},
      {"CollectWhereQuotedAndTrimmed", "collect(r,  where= 'x == 1' )",
       R"(Collect { agent: "r", field_path: [], where_condition: Some("x == 1") })"},
      {"CollectWhereKeepsLaterCommas", "collect(r, where=a in [1,2])",
       R"(Collect { agent: "r", field_path: [], where_condition: Some("a in [1,2]") })"},
      {"CollectDropsOtherSecondArgument", "collect('r', score > 3)",
       R"(Collect { agent: "r", field_path: [], where_condition: None })"},
      {"CollectWherePrefixIsExact", "collect('r', where =x)",
       R"(Collect { agent: "r", field_path: [], where_condition: None })"},
      {"CollectPath", "collect('r.items')", R"(Collect { agent: "r", field_path: ["items"], where_condition: None })"},
      {"CollectSplitsAtCommaInsideQuotes", "collect('a,b')",
       R"(Collect { agent: "'a", field_path: [], where_condition: None })"},

      {"LoopIndex", "loop_index()", "LoopIndex"},
      {"LoopPrevious", "loop_previous()", "LoopPrevious"},
      {"LoopWithoutDefault", "loop('t.v')", R"(Loop { agent: "t", field_path: ["v"], default: Null })"},
      {"LoopDefaultKeepsWholeList", "loop('t.v', default=[1,2])",
       R"(Loop { agent: "t", field_path: ["v"], default: Array [Number(1), Number(2)] })"},
      {"LoopDefaultTrimmed", "loop(t.v,default=  {\"k\": 1} )",
       R"(Loop { agent: "t", field_path: ["v"], default: Object {"k": Number(1)} })"},
      {"LoopInvalidDefaultIsNull", "loop('t.v', default={bad)", R"(Loop { agent: "t", field_path: ["v"], default: Null })"},
      {"LoopOtherSecondArgumentIgnored", "loop('t.v', 5)", R"(Loop { agent: "t", field_path: ["v"], default: Null })"},

      {"OnFailureError", "on_failure('a').error", R"(OnFailure { agent: "a", accessor: Error })"},
      {"OnFailurePartialOutput", "on_failure(a).partial_output", R"(OnFailure { agent: "a", accessor: PartialOutput })"},
      {"OnFailureAttemptCount", R"(on_failure("a.b").attempt_count)", R"(OnFailure { agent: "a.b", accessor: AttemptCount })"},
      {"OnCompleteStatus", "on_complete('a').status", R"(OnComplete { agent: "a", accessor: Status })"},
      {"OnCompleteResultOrNull", "on_complete( a ).result_or_null", R"(OnComplete { agent: "a", accessor: ResultOrNull })"},
      {"OnCompleteErrorOrNull", "on_complete('a').error_or_null", R"(OnComplete { agent: "a", accessor: ErrorOrNull })"},

      {"StreamKeepsDots", "stream(a.b)", R"(Stream { agent: "a.b" })"},
      {"StreamQuoted", "stream ( \"w\" )", R"(Stream { agent: "w" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto expr = BindingExpr::parse(c.text);
    ASSERT_TRUE(expr.has_value()) << expr.error().message;
    EXPECT_EQ(debug_form(*expr), c.debug);
  }
}

TEST(BindingParserTest, RefusesWithTheFirstFault) {
  constexpr std::string_view kUnrecognized =
      "unrecognized binding expression. Expected 'agent.field', input(\"field\"), literal(value), "
      "each(\"agent.field\"), collect(\"agent\"), etc.";
  struct Case {
    std::string_view name;
    std::string text;
    std::string message;
  };
  const auto failed = [](std::string_view expression, std::string_view reason) {
    return "Failed to parse binding expression '" + std::string(expression) + "': " + std::string(reason);
  };
  const std::vector<Case> cases = {
      {"Empty", "", failed("", kUnrecognized)},
      {"OnlyWhiteSpace", " \t\u3000\u2029", failed("", kUnrecognized)},
      {"NoDot", "  agent ", failed("agent", kUnrecognized)},
      {"EachIndexWithInnerBlank", "each_index( )", failed("each_index( )", kUnrecognized)},
      {"LoopIndexWithArgument", "loop_index(1)", failed("loop_index(1)", kUnrecognized)},
      {"CallWithoutClosingParenthesis", "input(x", failed("input(x", kUnrecognized)},

      {"EachWithoutDotNamesTheArgument", "each('tasks')", failed("tasks", "expected 'agent.field' format with at least one dot")},
      {"EachEmpty", "each()", failed("", "expected 'agent.field' format with at least one dot")},
      {"LoopWithoutDotNamesTheArgument", "loop('t')", failed("t", "expected 'agent.field' format with at least one dot")},
      {"LoopWithoutDotWithDefault", "loop( t , default=1)", failed("t", "expected 'agent.field' format with at least one dot")},

      {"LiteralEmpty", "literal()", failed("literal()", "invalid literal: EOF while parsing a value at line 1 column 0")},
      {"LiteralTwoValues", "literal(1 2)", failed("literal(1 2)", "invalid literal: trailing characters at line 1 column 3")},
      {"LiteralSingleQuotes", "literal('x')", failed("literal('x')", "invalid literal: expected value at line 1 column 1")},
      {"LiteralOnSecondLine", "literal(\n  [1,)", failed("literal(\n  [1,)", "invalid literal: EOF while parsing a value at line 2 column 5")},
      {"LiteralNestedTooDeep", "literal(" + nested_arrays(129) + ")",
       failed("literal(" + nested_arrays(129) + ")", "invalid literal: recursion limit exceeded at line 1 column 129")},
      {"LoopDefaultNestedTooDeep", "loop('t.v', default=" + nested_arrays(129) + ")",
       failed("loop('t.v', default=" + nested_arrays(129) + ")",
              "invalid loop default: recursion limit exceeded at line 1 column 129")},

      {"OnFailureAccessorIsCaseSensitive", "on_failure('a').Error",
       failed("on_failure('a').Error", "unknown failure accessor: 'Error'. Expected error, partial_output, or attempt_count")},
      {"OnFailureEmptyAccessor", "on_failure('a').",
       failed("on_failure('a').", "unknown failure accessor: ''. Expected error, partial_output, or attempt_count")},
      {"OnFailureAccessorNotTrimmed", "on_failure('a'). error",
       failed("on_failure('a'). error", "unknown failure accessor: ' error'. Expected error, partial_output, or attempt_count")},
      {"OnFailureCompletionAccessor", "on_failure('a').status",
       failed("on_failure('a').status", "unknown failure accessor: 'status'. Expected error, partial_output, or attempt_count")},
      {"OnFailureWithoutAccessor", " on_failure('a') ", failed("on_failure('a')", "expected '.accessor' after on_failure()")},
      {"OnFailureOtherCharacterAfterParenthesis", "on_failure('a')x.error",
       failed("on_failure('a')x.error", "expected '.accessor' after on_failure()")},
      {"OnFailureParenthesisInsideAgent", "on_failure('a)b').error",
       failed("on_failure('a)b').error", "expected '.accessor' after on_failure()")},
      {"OnFailureMissingClosingParenthesis", "on_failure('a'", failed("on_failure('a'", "on_failure() missing closing parenthesis")},
      {"OnFailureBareOpening", "on_failure(", failed("on_failure(", "on_failure() missing closing parenthesis")},
      {"OnCompleteAccessorIsCaseSensitive", "on_complete('a').Status",
       failed("on_complete('a').Status",
              "unknown completion accessor: 'Status'. Expected status, result_or_null, or error_or_null")},
      {"OnCompleteFailureAccessor", "on_complete('a').error",
       failed("on_complete('a').error", "unknown completion accessor: 'error'. Expected status, result_or_null, or error_or_null")},
      {"OnCompleteWithoutAccessor", "on_complete(a)", failed("on_complete(a)", "expected '.accessor' after on_complete()")},
      {"OnCompleteMissingClosingParenthesis", "on_complete(a.status",
       failed("on_complete(a.status", "on_complete() missing closing parenthesis")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto expr = BindingExpr::parse(c.text);
    ASSERT_FALSE(expr.has_value()) << debug_form(*expr);
    EXPECT_EQ(expr.error().code, FrameworkErrorCode::BindingParseError);
    EXPECT_EQ(expr.error().message, c.message);
    EXPECT_FALSE(expr.error().details.has_value());
    EXPECT_FALSE(expr.error().partial_output.has_value());
    EXPECT_FALSE(expr.error().retryable);
  }
}

TEST(BindingParserTest, ParsesTheSameTextAlikeEveryTime) {
  const std::string text = "collect('r.items', where=score > 3)";
  auto first = BindingExpr::parse(text);
  auto second = BindingExpr::parse(text);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(debug_form(*first), debug_form(*second));
}

}  // namespace
}  // namespace agent_proto
