// The binding expression model: source agents, variant names, copying, and the JSON form of
// each kind.

#include "agent_proto/binding/binding_expr.hpp"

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
using Names = std::vector<std::string>;

// source_agents walks the tree depth-first and keeps duplicates. Variants with no agent add
// nothing, a Default lists only its primary, and a When's condition text is not searched, so only
// its then branch and then its else branch contribute.
TEST(BindingExprTest, ListsSourceAgentsDepthFirst) {
  struct Case {
    std::string_view name;
    BindingExpr expr;
    Names agents;
  };
  const std::vector<Case> cases = {
      {"FieldRef", E::FieldRef{"a", {"x"}}, {"a"}},
      {"Input", E::Input{"a"}, {}},
      {"Literal", E::Literal{Json("a")}, {}},
      {"Each", E::Each{"tasks", {"items"}}, {"tasks"}},
      {"EachIndex", E::EachIndex{}, {}},
      {"EachCount", E::EachCount{}, {}},
      {"Collect", E::Collect{"r", {}, "s.x > 1"}, {"r"}},
      {"CollectCount", E::CollectCount{"r"}, {"r"}},
      {"MergeKeepsDuplicates", E::Merge{{E::FieldRef{"a", {"x"}}, E::FieldRef{"a", {"y"}}}}, {"a", "a"}},
      {"ConcatInSourceOrder", E::Concat{{E::FieldRef{"z", {"x"}}, E::Input{"q"}, E::Each{"b", {"c"}}}}, {"z", "b"}},
      {"CoalesceNested", E::Coalesce{{E::Merge{{E::Stream{"s"}}}, E::CollectCount{"c"}}}, {"s", "c"}},
      {"EmptyMerge", E::Merge{{}}, {}},
      {"DefaultListsPrimaryOnly", E::Default{E(E::FieldRef{"p", {"x"}}), Json("fetch")}, {"p"}},
      {"WhenBranchesOnly", E::When{"other.ok == true", E(E::Literal{Json(1)}), E(E::Input{"x"})}, {}},
      {"WhenThenBeforeElse", E::When{"c", E(E::FieldRef{"t", {"x"}}), E(E::FieldRef{"e", {"y"}})}, {"t", "e"}},
      {"OnFailure", E::OnFailure{"f", FailureAccessor::Error}, {"f"}},
      {"OnComplete", E::OnComplete{"g", CompletionAccessor::Status}, {"g"}},
      {"Loop", E::Loop{"t", {"v"}, Json()}, {"t"}},
      {"LoopIndex", E::LoopIndex{}, {}},
      {"LoopPrevious", E::LoopPrevious{}, {}},
      {"RaceInListedOrder", E::Race{{"b", "a"}, false}, {"b", "a"}},
      {"Stream", E::Stream{"w"}, {"w"}},
  };
  // SCOPED_TRACE tags each failure with the case name, so one loop can report many cases
  // separately.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expr.source_agents(), c.agents);
  }
}

// Pins both index() and variant_name() to this list, so reordering or renaming an alternative of
// BindingExpr fails here.
TEST(BindingExprTest, NamesEveryVariantInOrder) {
  const std::vector<BindingExpr> kinds = {
      E::FieldRef{},  E::Input{},     E::Literal{}, E::Each{},      E::EachIndex{},    E::EachCount{}, E::Collect{},
      E::CollectCount{}, E::Merge{},  E::Concat{},  E::Coalesce{},  E::Default{},      E::When{},      E::OnFailure{},
      E::OnComplete{}, E::Loop{},     E::LoopIndex{}, E::LoopPrevious{}, E::Race{},    E::Stream{}};
  const std::vector<std::string_view> names = {
      "FieldRef",   "Input", "Literal",   "Each",         "EachIndex", "EachCount", "Collect",
      "CollectCount", "Merge", "Concat",  "Coalesce",     "Default",   "When",      "OnFailure",
      "OnComplete", "Loop",  "LoopIndex", "LoopPrevious", "Race",      "Stream"};
  // Guards the loop below, which indexes both vectors with the same i.
  ASSERT_EQ(kinds.size(), names.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(kinds[i].index(), i);
    EXPECT_EQ(kinds[i].variant_name(), names[i]);
  }
  // camel_case_name yields the accessor enumerator names exactly as spelled.
  EXPECT_EQ(encoding::camel_case_name(FailureAccessor::Error), "Error");
  EXPECT_EQ(encoding::camel_case_name(FailureAccessor::PartialOutput), "PartialOutput");
  EXPECT_EQ(encoding::camel_case_name(FailureAccessor::AttemptCount), "AttemptCount");
  EXPECT_EQ(encoding::camel_case_name(CompletionAccessor::Status), "Status");
  EXPECT_EQ(encoding::camel_case_name(CompletionAccessor::ResultOrNull), "ResultOrNull");
  EXPECT_EQ(encoding::camel_case_name(CompletionAccessor::ErrorOrNull), "ErrorOrNull");
}

// Copying must be deep: changing the copy's then and else branches through their owning pointers
// leaves the original's debug form unchanged.
TEST(BindingExprTest, CopiesTheWholeTree) {
  const BindingExpr original = E::When{"a.ok == true", E(E::Merge{{E::FieldRef{"a", {"x"}}}}), E(E::Input{"y"})};
  BindingExpr copy = original;
  auto& when = std::get<E::When>(copy);
  *when.then_expr = E::Literal{Json(2)};
  std::get<E::Input>(*when.else_expr).field = "z";
  EXPECT_EQ(debug_form(original),
            R"(When { condition: "a.ok == true", then_expr: Merge { sources: [FieldRef { agent: "a", field_path: ["x"] }] }, )"
            R"(else_expr: Input { field: "y" } })");
  EXPECT_EQ(debug_form(copy),
            R"(When { condition: "a.ok == true", then_expr: Literal { value: Number(2) }, else_expr: Input { field: "z" } })");

  // Copy assignment over a different alternative must be deep too: clearing the assigned copy's
  // Merge sources leaves the original still listing agent "a".
  BindingExpr assigned = E::EachIndex{};
  assigned = original;
  std::get<E::Merge>(*std::get<E::When>(assigned).then_expr).sources.clear();
  EXPECT_EQ(original.source_agents(), Names{"a"});
  EXPECT_EQ(assigned.source_agents(), Names{});
}

// ---- JSON form

TEST(BindingExprTest, WritesEveryKindAsAnObjectInKeyOrder) {
  struct Case {
    std::string_view name;
    BindingExpr expr;
    std::string_view json;
  };
  // Keys come out sorted with the "type" tag inline. Collect drops where_condition when it is
  // nullopt, Race writes cancel_losers even when false, Loop and Default write null values, and a
  // Literal parsed from "3.0" keeps its float form.
  const std::vector<Case> cases = {
      {"FieldRef", E::FieldRef{"fetch", {"items", "0"}}, R"({"agent":"fetch","field_path":["items","0"],"type":"field_ref"})"},
      {"FieldRefEmptyPath", E::FieldRef{"a", {}}, R"({"agent":"a","field_path":[],"type":"field_ref"})"},
      {"Input", E::Input{"a.b"}, R"({"field":"a.b","type":"input"})"},
      {"LiteralKeysSorted", E::Literal{parsed(R"({"b":1,"a":2})")}, R"({"type":"literal","value":{"a":2,"b":1}})"},
      {"LiteralNull", E::Literal{Json()}, R"({"type":"literal","value":null})"},
      {"LiteralFloat", E::Literal{parsed("3.0")}, R"({"type":"literal","value":3.0})"},
      {"Each", E::Each{"tasks", {"items"}}, R"({"agent":"tasks","field_path":["items"],"type":"each"})"},
      {"EachIndex", E::EachIndex{}, R"({"type":"each_index"})"},
      {"EachCount", E::EachCount{}, R"({"type":"each_count"})"},
      {"CollectWithoutCondition", E::Collect{"r", {}, std::nullopt}, R"({"agent":"r","field_path":[],"type":"collect"})"},
      {"CollectWithCondition", E::Collect{"r", {"s"}, "s > 3"},
       R"({"agent":"r","field_path":["s"],"type":"collect","where_condition":"s > 3"})"},
      {"CollectCount", E::CollectCount{"r"}, R"({"agent":"r","type":"collect_count"})"},
      {"Merge", E::Merge{{E::FieldRef{"a", {"x"}}, E::Literal{Json(1)}}},
       R"({"sources":[{"agent":"a","field_path":["x"],"type":"field_ref"},{"type":"literal","value":1}],"type":"merge"})"},
      {"Concat", E::Concat{{}}, R"({"sources":[],"type":"concat"})"},
      {"Coalesce", E::Coalesce{{E::LoopIndex{}}}, R"({"sources":[{"type":"loop_index"}],"type":"coalesce"})"},
      {"Default", E::Default{E(E::Input{"lang"}), Json("en")}, R"({"fallback":"en","primary":{"field":"lang","type":"input"},"type":"default"})"},
      {"DefaultNullFallback", E::Default{E(E::Input{"lang"}), Json()}, R"({"fallback":null,"primary":{"field":"lang","type":"input"},"type":"default"})"},
      {"When", E::When{"x > 1", E(E::Input{"a"}), E(E::EachCount{})},
       R"({"condition":"x > 1","else_expr":{"type":"each_count"},"then_expr":{"field":"a","type":"input"},"type":"when"})"},
      {"OnFailure", E::OnFailure{"a", FailureAccessor::PartialOutput}, R"({"accessor":"partial_output","agent":"a","type":"on_failure"})"},
      {"OnFailureAttemptCount", E::OnFailure{"a", FailureAccessor::AttemptCount}, R"({"accessor":"attempt_count","agent":"a","type":"on_failure"})"},
      {"OnComplete", E::OnComplete{"a", CompletionAccessor::ErrorOrNull}, R"({"accessor":"error_or_null","agent":"a","type":"on_complete"})"},
      {"OnCompleteResult", E::OnComplete{"a", CompletionAccessor::ResultOrNull}, R"({"accessor":"result_or_null","agent":"a","type":"on_complete"})"},
      {"LoopNullDefault", E::Loop{"t", {"v"}, Json()}, R"({"agent":"t","default":null,"field_path":["v"],"type":"loop"})"},
      {"LoopDefault", E::Loop{"t", {}, parsed("[1,2]")}, R"({"agent":"t","default":[1,2],"field_path":[],"type":"loop"})"},
      {"LoopIndex", E::LoopIndex{}, R"({"type":"loop_index"})"},
      {"LoopPrevious", E::LoopPrevious{}, R"({"type":"loop_previous"})"},
      {"RaceFalseWritten", E::Race{{"a", "b"}, false}, R"({"agents":["a","b"],"cancel_losers":false,"type":"race"})"},
      {"Race", E::Race{{"b"}, true}, R"({"agents":["b"],"cancel_losers":true,"type":"race"})"},
      {"Stream", E::Stream{"w"}, R"({"agent":"w","type":"stream"})"},
  };
  // Each case is both written and read back through the buffered reader.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json written = encoding::to_json(c.expr);
    EXPECT_EQ(json::dump(written), c.json);
    // The written form reads back to the same expression.
    auto reread = encoding::from_buffered<BindingExpr>(written);
    ASSERT_TRUE(reread.has_value()) << reread.error().text();
    // The two expressions are compared through their debug forms.
    EXPECT_EQ(debug_form(*reread), debug_form(c.expr));
  }
}

// Accessors are written as bare snake_case strings.
TEST(BindingExprTest, WritesAccessorsAsTheirTexts) {
  EXPECT_EQ(encoding::to_json(FailureAccessor::Error), Json("error"));
  EXPECT_EQ(encoding::to_json(FailureAccessor::PartialOutput), Json("partial_output"));
  EXPECT_EQ(encoding::to_json(FailureAccessor::AttemptCount), Json("attempt_count"));
  EXPECT_EQ(encoding::to_json(CompletionAccessor::Status), Json("status"));
  EXPECT_EQ(encoding::to_json(CompletionAccessor::ResultOrNull), Json("result_or_null"));
  EXPECT_EQ(encoding::to_json(CompletionAccessor::ErrorOrNull), Json("error_or_null"));
}

// Two forms are accepted: the bare snake_case string, or an object with exactly that one key whose
// value is null or an empty object. Wrong case, extra keys, a non-empty object or array value,
// numbers and the other accessor's name are all rejected.
TEST(BindingExprTest, ReadsAccessorsInTheirTwoForms) {
  struct Case {
    std::string_view json;
    bool reads;
  };
  const std::vector<Case> cases = {
      {R"("error")", true},
      {R"({"error":null})", true},
      {R"({"error":{}})", true},
      {R"("Error")", false},
      {"0", false},
      {"null", false},
      {"true", false},
      {R"(["error"])", false},
      {"{}", false},
      {R"({"error":null,"status":null})", false},
      {R"({"error":{"x":1}})", false},
      {R"({"error":[]})", false},
      {R"({"error":0})", false},
      {R"({"status":null})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Each case is run through both from_json and from_buffered, which must agree.
    for (bool buffered : {false, true}) {
      const Json value = parsed(c.json);
      auto accessor = buffered ? encoding::from_buffered<FailureAccessor>(value) : encoding::from_json<FailureAccessor>(value);
      ASSERT_EQ(accessor.has_value(), c.reads);
      if (accessor) {
        EXPECT_EQ(*accessor, FailureAccessor::Error);
      }
    }
  }
  // CompletionAccessor accepts the same object form, here with an empty-object value.
  auto completion = encoding::from_json<CompletionAccessor>(parsed(R"({"result_or_null":{}})"));
  ASSERT_TRUE(completion.has_value());
  EXPECT_EQ(*completion, CompletionAccessor::ResultOrNull);
}

}  // namespace
}  // namespace agent_proto
