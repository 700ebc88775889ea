/*
 * Checks display, which turns an expression back into binding text, and whether that text parses
 * to the same expression. Field references print as dotted paths, while input, literal, each,
 * collect, collect_count, loop and the memberless kinds print as call forms. Merge, concat,
 * coalesce, default, when, race and stream print as their debug form instead. parses_back compares
 * through debug_form, so a round trip counts only when every field, including the form of a
 * number, survives.
 */
#include "agent_proto/binding/display.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/binding/debug_form.hpp"
#include "support/sources.hpp"

namespace agent_proto::binding {
namespace {

using test_support::parsed;
using E = BindingExpr;

// Whether the display text parses back to an expression equal to `expr` (compared through the
// debug form, which shows every field and tells 3 from 3.0).
bool parses_back(const BindingExpr& expr, const std::string& text) {
  // A parse failure counts as not parsing back, as does a text that parses to a different
  // expression.
  auto reparsed = BindingExpr::parse(text);
  return reparsed.has_value() && debug_form(*reparsed) == debug_form(expr);
}

// The parses_back column marks where display loses information. Dots in names, blanks at the ends,
// or a name that looks like an earlier call form make the text read differently. Collect drops its
// condition, loop drops its default, and accessors print as variant names the parser refuses.
// Blanks inside, as in "a . x", survive because only the outer text is trimmed.
TEST(BindingDisplayTest, RendersEachKindAndParsesBackWhereItCan) {
  struct Case {
    std::string_view name;
    BindingExpr expr;
    std::string display;
    bool parses_back;
  };
  // InputWithQuoteInside parses back because only the outer quote pair is stripped, which leaves
  // the inner quote in the field.
  const std::vector<Case> cases = {
      {"FieldRef", E::FieldRef{"fetch", {"items", "0"}}, "fetch.items.0", true},
      {"FieldRefEmptyPathGetsTrailingDot", E::FieldRef{"a", {}}, "a.", false},
      {"FieldRefDotInSegment", E::FieldRef{"a", {"x.y"}}, "a.x.y", false},
      {"FieldRefDotInAgent", E::FieldRef{"a.b", {"x"}}, "a.b.x", false},
      {"FieldRefAgentWithLeadingBlank", E::FieldRef{" a", {"x"}}, " a.x", false},
      {"FieldRefLastSegmentWithTrailingBlank", E::FieldRef{"a", {"x "}}, "a.x ", false},
      {"FieldRefInnerBlanksKept", E::FieldRef{"a ", {" x"}}, "a . x", true},
      {"FieldRefCaughtByEarlierForm", E::FieldRef{"each('a", {"b')"}}, "each('a.b')", false},
      {"FieldRefTextNotEscaped", E::FieldRef{"a\"", {"\n"}}, "a\".\n", false},

      {"Input", E::Input{"name"}, R"(input("name"))", true},
      {"InputWithDots", E::Input{"a.b"}, R"(input("a.b"))", true},
      {"InputWithBlanks", E::Input{" name "}, R"(input(" name "))", true},
      {"InputEmpty", E::Input{""}, R"(input(""))", true},
      {"InputWithQuoteInside", E::Input{"x\"y"}, R"(input("x"y"))", true},

      {"LiteralObjectKeysSorted", E::Literal{parsed(R"({"b":1,"a":2})")}, R"(literal({"a":2,"b":1}))", true},
      {"LiteralStringEscapedAsJson", E::Literal{Json("a\"b\n")}, R"(literal("a\"b\n"))", true},
      {"LiteralFloat", E::Literal{parsed("3.0")}, "literal(3.0)", true},
      {"LiteralNull", E::Literal{Json()}, "literal(null)", true},

      {"Each", E::Each{"tasks", {"items"}}, R"(each("tasks.items"))", true},
      {"EachDeepPath", E::Each{"a", {"b", "c"}}, R"(each("a.b.c"))", true},
      {"EachEmptyPath", E::Each{"a", {}}, R"(each("a."))", false},
      {"EachDotInAgent", E::Each{"a.b", {"c"}}, R"(each("a.b.c"))", false},
      {"EachIndex", E::EachIndex{}, "each_index()", true},
      {"EachCount", E::EachCount{}, "each_count()", true},

      {"CollectEmptyPath", E::Collect{"r", {}, std::nullopt}, R"(collect("r"))", true},
      {"CollectPath", E::Collect{"r", {"items", "score"}, std::nullopt}, R"(collect("r.items.score"))", true},
      {"CollectDropsCondition", E::Collect{"r", {}, "score > 3"}, R"(collect("r"))", false},
      {"CollectCommaInAgent", E::Collect{"a,b", {}, std::nullopt}, R"(collect("a,b"))", false},
      {"CollectDotInAgent", E::Collect{"a.b", {}, std::nullopt}, R"(collect("a.b"))", false},
      {"CollectCount", E::CollectCount{"a.b"}, R"(collect_count("a.b"))", true},

      {"OnFailureShowsVariantName", E::OnFailure{"a", FailureAccessor::PartialOutput}, R"(on_failure("a").PartialOutput)", false},
      {"OnFailureError", E::OnFailure{"a", FailureAccessor::Error}, R"(on_failure("a").Error)", false},
      {"OnFailureAttemptCount", E::OnFailure{"a", FailureAccessor::AttemptCount}, R"(on_failure("a").AttemptCount)", false},
      {"OnComplete", E::OnComplete{"a", CompletionAccessor::ResultOrNull}, R"(on_complete("a").ResultOrNull)", false},
      {"OnCompleteStatus", E::OnComplete{"a", CompletionAccessor::Status}, R"(on_complete("a").Status)", false},
      {"OnCompleteErrorOrNull", E::OnComplete{"a", CompletionAccessor::ErrorOrNull}, R"(on_complete("a").ErrorOrNull)", false},

      {"Loop", E::Loop{"t", {"v"}, Json()}, R"(loop("t.v"))", true},
      {"LoopDropsDefault", E::Loop{"t", {"v"}, Json(5)}, R"(loop("t.v"))", false},
      {"LoopCommaInSegment", E::Loop{"t", {"a,b"}, Json()}, R"(loop("t.a,b"))", false},
      {"LoopIndex", E::LoopIndex{}, "loop_index()", true},
      {"LoopPrevious", E::LoopPrevious{}, "loop_previous()", true},

      {"MergeAsDebugForm", E::Merge{{E::FieldRef{"a", {"x"}}, E::Literal{Json(1)}}},
       R"(Merge { sources: [FieldRef { agent: "a", field_path: ["x"] }, Literal { value: Number(1) }] })", false},
      {"ConcatAsDebugForm", E::Concat{{E::Input{"a"}}}, R"(Concat { sources: [Input { field: "a" }] })", false},
      {"CoalesceAsDebugForm", E::Coalesce{{}}, "Coalesce { sources: [] }", false},
      {"DefaultAsDebugForm", E::Default{E(E::Input{"lang"}), Json("en")},
       R"(Default { primary: Input { field: "lang" }, fallback: String("en") })", false},
      {"WhenAsDebugForm", E::When{"x > 1", E(E::Input{"a"}), E(E::Input{"b"})},
       R"(When { condition: "x > 1", then_expr: Input { field: "a" }, else_expr: Input { field: "b" } })", false},
      {"RaceAsDebugForm", E::Race{{"b", "a"}, false}, R"(Race { agents: ["b", "a"], cancel_losers: false })", false},
      {"StreamAsDebugForm", E::Stream{"w"}, R"(Stream { agent: "w" })", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rendering is checked exactly and then the expected round-trip result, so a case fails if
    // either the display or the parser changes.
    EXPECT_EQ(display(c.expr), c.display);
    EXPECT_EQ(parses_back(c.expr, c.display), c.parses_back);
  }
}

// The accessor prints as its variant name, PartialOutput, while the parser accepts only the
// snake-case names listed in its error, so the rendered text is refused.
TEST(BindingDisplayTest, AccessorRenderingIsRefusedByTheParser) {
  auto reparsed = BindingExpr::parse(display(E::OnFailure{"a", FailureAccessor::PartialOutput}));
  ASSERT_FALSE(reparsed.has_value());
  EXPECT_EQ(reparsed.error().message,
            "Failed to parse binding expression 'on_failure(\"a\").PartialOutput': unknown failure accessor: "
            "'PartialOutput'. Expected error, partial_output, or attempt_count");
}

// Parsing normalizes the text, so display shows a canonical form. Quotes become double quotes and
// surrounding blanks go. Literal JSON is rewritten compact with sorted keys, and collect
// conditions and loop defaults vanish. A lowercase accessor shows as its variant name, and
// stream(w), though it parses, displays as its debug form.
TEST(BindingDisplayTest, ParsedTextsDisplayAsTheirCanonicalForm) {
  struct Case {
    std::string_view text;
    std::string_view display;
  };
  const std::vector<Case> cases = {
      {"  input( 'name' )  ", R"(input("name"))"},
      {"literal( {\"b\": 1, \"a\": [1, 2]} )", R"(literal({"a":[1,2],"b":1}))"},
      {"each(tasks.items)", R"(each("tasks.items"))"},
      {"collect('r', where=score > 3)", R"(collect("r"))"},
      {"loop('t.v', default=[1,2])", R"(loop("t.v"))"},
      {"on_failure('a').error", R"(on_failure("a").Error)"},
      {"stream(w)", R"(Stream { agent: "w" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto expr = BindingExpr::parse(c.text);
    ASSERT_TRUE(expr.has_value()) << expr.error().message;
    EXPECT_EQ(display(*expr), c.display);
  }
}

}  // namespace
}  // namespace agent_proto::binding
