/*
 * Checks debug_form, which renders a BindingExpr or a JSON value as readable text that shows every
 * field. An expression prints as its variant name followed by its fields in braces as name: value,
 * in declaration order. Kinds without fields print as the bare name, and optional texts print as
 * None or Some(...). Nested expressions and JSON values are rendered recursively, and JSON values
 * carry a type tag such as Number(...) or Object {...}, with object keys sorted. Each of the three
 * tests is a table checked case by case under SCOPED_TRACE.
 */
#include "agent_proto/binding/debug_form.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/sources.hpp"

namespace agent_proto::binding {
namespace {

using test_support::parsed;
using E = BindingExpr;

// Lists keep their given order, as Race with agents b then a shows, unlike object keys. An empty
// list prints as [] and a default-constructed Json prints as Null.
TEST(BindingDebugFormTest, WritesEveryKind) {
  struct Case {
    std::string_view name;
    BindingExpr expr;
    std::string_view debug;
  };
  const std::vector<Case> cases = {
      {"FieldRef", E::FieldRef{"fetch", {"items", "0"}}, R"(FieldRef { agent: "fetch", field_path: ["items", "0"] })"},
      {"FieldRefEmptyPath", E::FieldRef{"a", {}}, R"(FieldRef { agent: "a", field_path: [] })"},
      {"Input", E::Input{"a.b"}, R"(Input { field: "a.b" })"},
      {"Literal", E::Literal{Json(1)}, "Literal { value: Number(1) }"},
      {"Each", E::Each{"tasks", {"items"}}, R"(Each { agent: "tasks", field_path: ["items"] })"},
      {"EachIndex", E::EachIndex{}, "EachIndex"},
      {"EachCount", E::EachCount{}, "EachCount"},
      {"CollectWithoutCondition", E::Collect{"r", {}, std::nullopt}, R"(Collect { agent: "r", field_path: [], where_condition: None })"},
      {"CollectWithCondition", E::Collect{"r", {"score"}, "score > 3"},
       R"(Collect { agent: "r", field_path: ["score"], where_condition: Some("score > 3") })"},
      {"CollectCount", E::CollectCount{"r"}, R"(CollectCount { agent: "r" })"},
      {"Merge", E::Merge{{E::FieldRef{"a", {"x"}}, E::Literal{Json(1)}}},
       R"(Merge { sources: [FieldRef { agent: "a", field_path: ["x"] }, Literal { value: Number(1) }] })"},
      {"ConcatEmpty", E::Concat{{}}, "Concat { sources: [] }"},
      {"Coalesce", E::Coalesce{{E::Input{"x"}, E::LoopIndex{}}}, R"(Coalesce { sources: [Input { field: "x" }, LoopIndex] })"},
      {"Default", E::Default{E(E::Input{"lang"}), Json("en")}, R"(Default { primary: Input { field: "lang" }, fallback: String("en") })"},
      {"When", E::When{"a.ok == true", E(E::Literal{Json(true)}), E(E::EachCount{})},
       R"(When { condition: "a.ok == true", then_expr: Literal { value: Bool(true) }, else_expr: EachCount })"},
      {"OnFailure", E::OnFailure{"a", FailureAccessor::Error}, R"(OnFailure { agent: "a", accessor: Error })"},
      {"OnFailureAttemptCount", E::OnFailure{"a", FailureAccessor::AttemptCount}, R"(OnFailure { agent: "a", accessor: AttemptCount })"},
      {"OnComplete", E::OnComplete{"b", CompletionAccessor::ResultOrNull}, R"(OnComplete { agent: "b", accessor: ResultOrNull })"},
      {"Loop", E::Loop{"t", {"v"}, Json()}, R"(Loop { agent: "t", field_path: ["v"], default: Null })"},
      {"LoopIndex", E::LoopIndex{}, "LoopIndex"},
      {"LoopPrevious", E::LoopPrevious{}, "LoopPrevious"},
      {"Race", E::Race{{"b", "a"}, true}, R"(Race { agents: ["b", "a"], cancel_losers: true })"},
      {"RaceEmpty", E::Race{{}, false}, "Race { agents: [], cancel_losers: false }"},
      {"Stream", E::Stream{"w"}, R"(Stream { agent: "w" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_form(c.expr), c.debug);
  }
}

// Each value is rendered alone and inside a Literal, and the second rendering must equal the first
// wrapped in Literal { value: ... }, so a literal adds nothing but that wrapper.
TEST(BindingDebugFormTest, WritesJsonValues) {
  struct Case {
    std::string_view name;
    std::string_view json;
    std::string_view debug;
  };
  // Numbers keep the form they were read in: 3.0 stays 3.0 rather than 3, 1e16 keeps its exponent,
  // and the largest 64-bit unsigned value prints in full. Objects are key-sorted at every level,
  // here the inner object under b as well as the outer a and b.
  const std::vector<Case> cases = {
      {"Null", "null", "Null"},
      {"True", "true", "Bool(true)"},
      {"False", "false", "Bool(false)"},
      {"Integer", "42", "Number(42)"},
      {"Negative", "-3", "Number(-3)"},
      {"LargeUnsigned", "18446744073709551615", "Number(18446744073709551615)"},
      {"FloatWithZeroFraction", "3.0", "Number(3.0)"},
      {"Fraction", "1.5", "Number(1.5)"},
      {"Exponent", "1e16", "Number(1e16)"},
      {"String", R"("a\"b")", R"(String("a\"b"))"},
      {"EmptyArray", "[]", "Array []"},
      {"Array", R"([1,"x",null])", R"(Array [Number(1), String("x"), Null])"},
      {"EmptyObject", "{}", "Object {}"},
      {"ObjectInKeyOrder", R"({"b":{"d":[]},"a":1})", R"(Object {"a": Number(1), "b": Object {"d": Array []}})"},
      {"KeysQuotedForDebug", R"({"k\n":0})", R"(Object {"k\n": Number(0)})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_form(parsed(c.json)), c.debug);
    EXPECT_EQ(debug_form(E::Literal{parsed(c.json)}), "Literal { value: " + std::string(c.debug) + " }");
  }
}

TEST(BindingDebugFormTest, EscapesTexts) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view quoted;
  };
  const std::vector<Case> cases = {
      {"Plain", "a b", R"("a b")"},
      {"Backslash", "a\\b", R"("a\\b")"},
      {"DoubleQuote", "a\"b", R"("a\"b")"},
      {"SingleQuoteUnchanged", "a'b", R"("a'b")"},
      {"Tab", "a\tb", R"("a\tb")"},
      {"LineFeed", "a\nb", R"("a\nb")"},
      {"CarriageReturn", "a\rb", R"("a\rb")"},
      {"Nul", std::string("a\0b", 3), R"("a\0b")"},
      {"OtherControl", "\x01\x1f", R"("\u{1}\u{1f}")"},
      {"Delete", "\x7f", R"("\u{7f}")"},
      {"NextLine", "\u0085", R"("\u{85}")"},
      {"NoBreakSpace", "a\u00A0b", R"("a\u{a0}b")"},
      {"IdeographicSpace", "\u3000", R"("\u{3000}")"},
      {"ZeroWidthSpace", "\u200B", R"("\u{200b}")"},
      {"ByteOrderMark", "\uFEFF", R"("\u{feff}")"},
      {"LineSeparator", "\u2028", R"("\u{2028}")"},
      {"PrivateUse", "\uE000", R"("\u{e000}")"},
      {"Unassigned", "\u0378", R"("\u{378}")"},
      {"SupplementaryPrivateUse", "\U000F0000", R"("\u{f0000}")"},
      {"LettersOfOtherScripts", "é日本", "\"é日本\""},
      {"Emoji", "\U0001F600", "\"\U0001F600\""},
      {"CombiningMark", "e\u0301", "\"e\u0301\""},
      {"InvalidUtf8", "a\xff\xc3", R"("a\xff\xc3")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Input carries the text because its debug form quotes the field and adds nothing else around
    // it.
    EXPECT_EQ(debug_form(E::Input{c.text}), "Input { field: " + std::string(c.quoted) + " }");
  }
}

}  // namespace
}  // namespace agent_proto::binding
