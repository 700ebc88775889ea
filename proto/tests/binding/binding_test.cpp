// Bindings: their JSON form (a text or an expression) and resolution into an expression.

#include "agent_proto/binding/binding.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/binding/debug_form.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/sources.hpp"

namespace agent_proto {
namespace {

using binding::debug_form;
using test_support::parsed;
using E = BindingExpr;

// Every refused input yields this single message, whatever part failed, so the tests below compare
// only this text and cannot learn from it where reading stopped.
constexpr std::string_view kNoMatch = "data did not match any variant of untagged enum Binding";

// Converts to a JSON value and dumps it. The expected strings in these tests show dumped objects
// with their keys in sorted order, so "type" does not come first.
std::string written(const Binding& binding) { return json::dump(encoding::to_json(binding)); }

// Each case is read into a Binding and written back. A JSON string stays a verbatim text, while
// any accepted object or array form comes back as the canonical object with the lowercase kind
// name under "type". The cases trace the numeric tags: 0 reads as field_ref, 1 as input, 2 as
// literal, 8 as merge, 14 as on_complete, 17 as loop_previous and 19 as stream. In an array form
// such as ["input","x"], the members follow the tag in their fixed order.
TEST(BindingTest, ReadsTextsAndExpressions) {
  struct Case {
    std::string_view name;
    std::string_view json;
    std::string_view written;  // the binding read, written again
    // When false, the case is checked only through the parsed value, not by reading the raw text
    // with from_text.
    bool also_from_text = true;
  };
  // Null is handled member by member. A null where_condition is dropped as if absent, a null loop
  // default or literal value is kept, and a missing cancel_losers becomes false. Members a kind
  // does not use are skipped without their values being examined, as "field_path":[1] on input
  // shows.
  const std::vector<Case> cases = {
      {"EmptyText", R"("")", R"("")"},
      {"TextThatIsNoExpression", R"("not an expression")", R"("not an expression")"},
      {"TextKeptVerbatim", R"("  a.b\t")", R"("  a.b\t")"},
      {"TextWithEscapesAndUnicode", R"("\u00e9 \\ \" \n \ud83d\ude00")", "\"\u00e9 \\\\ \\\" \\n \U0001F600\""},

      {"UnknownMemberDropped", R"({"type":"input","field":"x","note":1})", R"({"field":"x","type":"input"})"},
      {"OtherKindsMemberSkippedUnexamined", R"({"type":"input","field":"x","field_path":[1]})", R"({"field":"x","type":"input"})"},
      {"TypeAnywhereInObject", R"({"field":"x","type":"input"})", R"({"field":"x","type":"input"})"},
      {"NumericTag", R"({"type":1,"field":"x"})", R"({"field":"x","type":"input"})"},
      {"ArrayForm", R"(["input","x"])", R"({"field":"x","type":"input"})"},
      {"ArrayFormNumericTag", R"([1,"x"])", R"({"field":"x","type":"input"})"},
      {"NumericTagZero", R"({"type":0,"agent":"a","field_path":[]})", R"({"agent":"a","field_path":[],"type":"field_ref"})"},
      {"NumericTagNineteen", R"({"type":19,"agent":"w"})", R"({"agent":"w","type":"stream"})"},
      {"EachIndexArrayForm", R"(["each_index"])", R"({"type":"each_index"})"},
      {"EachIndexSkipsEveryMember", R"({"type":"each_index","extra":[1,2],"agent":"a"})", R"({"type":"each_index"})"},
      {"LoopPreviousNumericArrayForm", "[17]", R"({"type":"loop_previous"})"},
      {"MergeWithoutSources", R"({"type":"merge","sources":[]})", R"({"sources":[],"type":"merge"})"},
      {"NestedArrayFormWrittenAsObject", R"({"type":"default","primary":["input","lang"],"fallback":"en"})",
       R"({"fallback":"en","primary":{"field":"lang","type":"input"},"type":"default"})"},
      {"NestedNumericTags", R"({"type":8,"sources":[[0,"a",["x"]],{"type":2,"value":5}]})",
       R"({"sources":[{"agent":"a","field_path":["x"],"type":"field_ref"},{"type":"literal","value":5}],"type":"merge"})"},
      {"WhenArrayForm", R"(["when","c",["input","a"],{"type":"each_count"}])",
       R"({"condition":"c","else_expr":{"type":"each_count"},"then_expr":{"field":"a","type":"input"},"type":"when"})"},
      {"CollectWithoutCondition", R"({"type":"collect","agent":"a","field_path":[]})",
       R"({"agent":"a","field_path":[],"type":"collect"})"},
      {"CollectNullCondition", R"({"type":"collect","agent":"a","field_path":[],"where_condition":null})",
       R"({"agent":"a","field_path":[],"type":"collect"})"},
      {"CollectArrayFormNullCondition", R"(["collect","a",[],null])", R"({"agent":"a","field_path":[],"type":"collect"})"},
      {"CollectArrayFormCondition", R"(["collect","a",["x"],"x > 1"])",
       R"({"agent":"a","field_path":["x"],"type":"collect","where_condition":"x > 1"})"},
      {"LoopNullDefault", R"({"type":"loop","agent":"a","field_path":["x"],"default":null})",
       R"({"agent":"a","default":null,"field_path":["x"],"type":"loop"})"},
      {"LoopArrayForm", R"(["loop","a",["x"],{"n":0}])", R"({"agent":"a","default":{"n":0},"field_path":["x"],"type":"loop"})"},
      {"RaceWithoutCancelLosers", R"({"type":"race","agents":["a","b"]})", R"({"agents":["a","b"],"cancel_losers":false,"type":"race"})"},
      {"RaceArrayWithoutCancelLosers", R"(["race",["a","b"]])", R"({"agents":["a","b"],"cancel_losers":false,"type":"race"})"},
      {"RaceArrayWithCancelLosers", R"(["race",["a"],true])", R"({"agents":["a"],"cancel_losers":true,"type":"race"})"},
      {"AccessorText", R"({"type":"on_failure","agent":"a","accessor":"error"})", R"({"accessor":"error","agent":"a","type":"on_failure"})"},
      {"AccessorNullObject", R"({"type":"on_failure","agent":"a","accessor":{"error":null}})",
       R"({"accessor":"error","agent":"a","type":"on_failure"})"},
      {"AccessorEmptyObject", R"({"type":"on_failure","agent":"a","accessor":{"error":{}}})",
       R"({"accessor":"error","agent":"a","type":"on_failure"})"},
      {"CompletionAccessorArrayForm", R"([14,"a",{"result_or_null":{}}])", R"({"accessor":"result_or_null","agent":"a","type":"on_complete"})"},
      {"LiteralNull", R"({"type":"literal","value":null})", R"({"type":"literal","value":null})"},
      {"LiteralValueKeysSorted", R"({"type":"literal","value":{"b":1,"a":2}})", R"({"type":"literal","value":{"a":2,"b":1}})"},
      {"LiteralKeepsFloat", R"(["literal",3.0])", R"({"type":"literal","value":3.0})"},
      {"FallbackNull", R"({"type":"default","primary":{"type":"each_index"},"fallback":null})",
       R"({"fallback":null,"primary":{"type":"each_index"},"type":"default"})"},
      // JSON text keeps the last of a repeated member name, so the reader sees one "type".
      {"RepeatedTypeKeepsTheLast", R"({"type":"input","type":"stream","agent":"a"})", R"({"agent":"a","type":"stream"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // parsed turns the case text into a JSON value first, so this path exercises reading from a
    // value rather than from text.
    auto binding = encoding::from_json<Binding>(parsed(c.json));
    ASSERT_TRUE(binding.has_value()) << binding.error().text();
    EXPECT_EQ(written(*binding), c.written);
    if (c.also_from_text) {
      // The second path reads straight from the JSON text and must produce the same written form
      // as the value path.
      auto from_text = encoding::from_text<Binding>(c.json);
      ASSERT_TRUE(from_text.has_value()) << from_text.error().text();
      EXPECT_EQ(written(*from_text), c.written);
    }
  }
}

// These all collapse to kNoMatch: bad tags, missing or mistyped members, wrong array lengths and
// failures nested inside sources. Bad tags include wrong case, padding, numeric text, non-integer
// numbers such as 1.0 or 1e0, and values out of range such as 20 or -1. The array forms of collect
// and loop need their last element even when it is null, while the object form of collect may omit
// where_condition.
TEST(BindingTest, RefusesAnythingElseWithOneMessage) {
  struct Case {
    std::string_view name;
    std::string_view json;
  };
  const std::vector<Case> cases = {
      {"TagTooLarge", R"({"type":20})"},
      {"TagNegative", R"({"type":-1})"},
      {"TagFloat", R"({"type":1.0,"field":"x"})"},
      {"TagExponent", R"({"type":1e0,"field":"x"})"},
      {"TagVariantName", R"({"type":"Input","field":"x"})"},
      {"TagPadded", R"({"type":" input","field":"x"})"},
      {"TagNumberAsText", R"({"type":"1","field":"x"})"},
      {"TagNull", R"({"type":null,"field":"x"})"},
      {"TagBoolean", R"({"type":true,"field":"x"})"},
      {"TagArray", R"({"type":["input"],"field":"x"})"},
      {"TagObject", R"({"type":{"input":null},"field":"x"})"},
      {"NoTag", R"({"field":"x"})"},
      {"EmptyObject", "{}"},
      {"EmptyArray", "[]"},
      {"ArrayTagTooLarge", "[20]"},
      {"Null", "null"},
      {"Number", "5"},
      {"True", "true"},
      {"False", "false"},

      {"MemberNameIsCaseSensitive", R"({"type":"input","Field":"x"})"},
      {"MissingMember", R"({"type":"input"})"},
      {"NullText", R"({"type":"input","field":null})"},
      {"NumberForText", R"({"type":"input","field":1})"},
      {"ArrayFormTooShort", R"(["input"])"},
      {"ArrayFormTooLong", R"(["input","x","y"])"},
      {"MemberlessKindWithElement", R"(["each_index",1])"},
      {"PathPartNumber", R"({"type":"field_ref","agent":"a","field_path":["items",0]})"},
      {"PathNotAList", R"({"type":"field_ref","agent":"a","field_path":"items"})"},
      {"FieldRefWithoutPath", R"({"type":"field_ref","agent":"a"})"},
      {"FieldRefWithoutAgent", R"({"type":"field_ref","field_path":[]})"},
      {"CollectWithoutPath", R"({"type":"collect","agent":"a"})"},
      {"CollectArrayFormWithoutCondition", R"(["collect","a",[]])"},
      {"CollectConditionNumber", R"({"type":"collect","agent":"a","field_path":[],"where_condition":1})"},
      {"LoopWithoutDefault", R"({"type":"loop","agent":"a","field_path":["x"]})"},
      {"LoopArrayFormWithoutDefault", R"(["loop","a",["x"]])"},
      {"LiteralWithoutValue", R"({"type":"literal"})"},
      {"DefaultWithoutFallback", R"({"type":"default","primary":{"type":"input","field":"x"}})"},
      {"DefaultWithTextPrimary", R"({"type":"default","primary":"a.b","fallback":1})"},
      {"WhenWithoutElse", R"({"type":"when","condition":"c","then_expr":{"type":"each_index"}})"},
      {"WhenConditionNotText", R"({"type":"when","condition":1,"then_expr":["each_index"],"else_expr":["each_index"]})"},
      {"MergeWithTextSource", R"({"type":"merge","sources":["a.b"]})"},
      {"MergeWithNullSource", R"({"type":"merge","sources":[null]})"},
      {"MergeWithoutSources", R"({"type":"merge"})"},
      {"MergeSourcesObject", R"({"type":"merge","sources":{}})"},
      {"DeepFailure", R"({"type":"merge","sources":[{"type":"concat","sources":[{"type":"input"}]}]})"},
      {"RaceCancelLosersNull", R"({"type":"race","agents":["a"],"cancel_losers":null})"},
      {"RaceAgentsText", R"({"type":"race","agents":"a"})"},
      {"RaceArrayFormTooLong", R"(["race",["a"],false,1])"},
      {"RaceWithoutAgents", R"({"type":"race","cancel_losers":true})"},
      {"AccessorVariantName", R"({"type":"on_failure","agent":"a","accessor":"Error"})"},
      {"AccessorNumber", R"({"type":"on_failure","agent":"a","accessor":0})"},
      {"AccessorNull", R"({"type":"on_failure","agent":"a","accessor":null})"},
      {"AccessorArray", R"({"type":"on_failure","agent":"a","accessor":["error"]})"},
      {"AccessorTwoMembers", R"({"type":"on_failure","agent":"a","accessor":{"error":null,"status":null}})"},
      {"AccessorNoMember", R"({"type":"on_failure","agent":"a","accessor":{}})"},
      {"AccessorMemberValueNotEmpty", R"({"type":"on_failure","agent":"a","accessor":{"error":{"x":1}}})"},
      {"AccessorMemberValueNumber", R"({"type":"on_failure","agent":"a","accessor":{"error":0}})"},
      {"CompletionAccessorOnFailure", R"({"type":"on_failure","agent":"a","accessor":"status"})"},
      {"FailureAccessorOnComplete", R"({"type":"on_complete","agent":"a","accessor":"error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto binding = encoding::from_json<Binding>(parsed(c.json));
    // The streamed message is evaluated only when the assertion fails, that is when a binding was
    // wrongly read, so dereferencing it there is valid and shows what was accepted.
    ASSERT_FALSE(binding.has_value()) << written(*binding);
    EXPECT_EQ(binding.error().text(), kNoMatch);
  }
}

// One entry that fails to read ("c" lacks its field) fails the whole map with the same single
// message instead of dropping that entry.
TEST(BindingTest, FailingBindingFailsTheWholeMap) {
  auto map = encoding::from_json<std::map<std::string, Binding>>(
      parsed(R"({"a":"x.y","b":{"type":"input","field":"q"},"c":{"type":"input"}})"));
  ASSERT_FALSE(map.has_value());
  EXPECT_EQ(map.error().text(), kNoMatch);

  auto good = encoding::from_json<std::map<std::string, Binding>>(parsed(R"({"a":"x.y","b":["input","q"]})"));
  ASSERT_TRUE(good.has_value()) << good.error().text();
  // The text entry is written back as the same string and the array-form entry as its canonical
  // object.
  EXPECT_EQ(json::dump(encoding::to_json(*good)), R"({"a":"x.y","b":{"field":"q","type":"input"}})");
}

// A binding writes the form it was built with: a text verbatim with its blanks, even when it looks
// like an expression, and an expression as an object.
TEST(BindingTest, WritesTheFormItHolds) {
  EXPECT_EQ(written(Binding(Binding::Text("  each('a.b') "))), R"("  each('a.b') ")");
  EXPECT_EQ(written(Binding(Binding::Text(""))), R"("")");
  EXPECT_EQ(written(Binding(Binding::Expr(E::FieldRef{"fetch", {"items", "0"}}))),
            R"({"agent":"fetch","field_path":["items","0"],"type":"field_ref"})");
}

// A binding text holding a byte that is not UTF-8 parses; every JSON form of it, the text and
// the expression it parses to, written as a value or straight to text, reads back with U+FFFD
// in place of the byte.
TEST(BindingTest, JsonFormsOfATextThatIsNotUtf8ReadBack) {
  // The leading byte is not valid UTF-8, yet resolving still splits at the dot. The result is a
  // field reference whose agent is that byte and whose path is one empty segment.
  const Binding text = Binding::Text("\x85.");
  auto expr = text.resolve();
  ASSERT_TRUE(expr.has_value()) << expr.error().message;
  const Binding resolved = Binding::Expr(*expr);
  using Writer = std::string (*)(const Binding&);
  // Writing through a JSON value sorts object keys, while writing straight to text keeps type,
  // agent, field_path in that order, so the two expression cases expect different member orders.
  const Writer as_value = written;
  // A capture-free lambda converts to the function-pointer type Writer, so both writers fit in one
  // case table.
  const Writer straight = [](const Binding& binding) { return encoding::to_text(binding); };
  struct Case {
    std::string_view name;
    // This reference member points at text or resolved, and both live until the end of the test.
    const Binding& binding;
    Writer write;
    std::string expected;
  };
  // This is the UTF-8 encoding of U+FFFD, which replaces the bad byte in every output.
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"TextAsValue", text, as_value, "\"" + fffd + ".\""},
      {"TextStraightToText", text, straight, "\"" + fffd + ".\""},
      {"ExprAsValue", resolved, as_value, R"({"agent":")" + fffd + R"(","field_path":[""],"type":"field_ref"})"},
      {"ExprStraightToText", resolved, straight, R"({"type":"field_ref","agent":")" + fffd + R"(","field_path":[""]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string json = c.write(c.binding);
    EXPECT_EQ(json, c.expected);
    // Reading the output back and writing it again must give the same string, so a second round
    // trip changes nothing.
    auto reread = encoding::from_text<Binding>(json);
    ASSERT_TRUE(reread.has_value()) << reread.error().text();
    EXPECT_EQ(c.write(*reread), c.expected);
  }
}

// A text binding exposes text() and a null expr(). resolve parses the text and trims the blanks
// around it, so the agent comes out as "fetch".
TEST(BindingTest, ResolvesATextByParsingIt) {
  const Binding binding = Binding::Text(" fetch.items ");
  ASSERT_NE(binding.text(), nullptr);
  EXPECT_EQ(binding.expr(), nullptr);
  auto expr = binding.resolve();
  ASSERT_TRUE(expr.has_value()) << expr.error().message;
  EXPECT_EQ(debug_form(*expr), R"(FieldRef { agent: "fetch", field_path: ["items"] })");
  // The text stays as written.
  EXPECT_EQ(*binding.text(), " fetch.items ");
}

// Both failures come from the parser with BindingParseError. In the each case, the message quotes
// the unwrapped argument 'tasks' rather than the whole text, because a path inside each needs a
// dot.
TEST(BindingTest, ResolvingABadTextFails) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"", "Failed to parse binding expression '': unrecognized binding expression. Expected 'agent.field', "
           "input(\"field\"), literal(value), each(\"agent.field\"), collect(\"agent\"), etc."},
      {"each('tasks')", "Failed to parse binding expression 'tasks': expected 'agent.field' format with at least one dot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A text that does not parse reads as a binding; it fails only when resolved.
    auto binding = encoding::from_json<Binding>(Json(std::string(c.text)));
    ASSERT_TRUE(binding.has_value());
    auto expr = binding->resolve();
    ASSERT_FALSE(expr.has_value());
    EXPECT_EQ(expr.error().code, FrameworkErrorCode::BindingParseError);
    EXPECT_EQ(expr.error().message, c.message);
  }
}

// resolve on an expression binding returns a copy. The copy's primary is changed below, and the
// stored expression still shows Input afterwards, so the nested part is not shared.
TEST(BindingTest, ResolvesAnExpressionToACopy) {
  const Binding binding = Binding::Expr(E::Default{E(E::Input{"lang"}), Json("en")});
  ASSERT_NE(binding.expr(), nullptr);
  EXPECT_EQ(binding.text(), nullptr);
  auto expr = binding.resolve();
  ASSERT_TRUE(expr.has_value());
  *std::get<E::Default>(*expr).primary = E::Stream{"s"};
  EXPECT_EQ(debug_form(*binding.expr()), R"(Default { primary: Input { field: "lang" }, fallback: String("en") })");
  EXPECT_EQ(debug_form(*expr), R"(Default { primary: Stream { agent: "s" }, fallback: String("en") })");
}

}  // namespace
}  // namespace agent_proto
