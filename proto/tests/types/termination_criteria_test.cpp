/*
 * Tests how TerminationCriteria is read from and written to JSON, through both a parsed JSON value
 * and raw stored text. Reading accepts two forms. One is an object whose keys are all optional.
 * The other is a positional array of at most ten values in declaration order, where null or a
 * missing key leaves a field unset. The shared helpers expect_read and expect_refused run each
 * table row through the Source it names and compare the result or the exact error text. Writing
 * leaves out unset fields: raw text keeps declaration order and the value form sorts keys. A cost
 * that is not finite is written as null and so reads back as unset.
 */
#include "agent_proto/types/termination_criteria.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/cases.hpp"
#include "support/sources.hpp"

namespace agent_proto {

// gtest finds this overload by argument-dependent lookup in the type's namespace, so a failed
// comparison prints the criteria as compact JSON text instead of raw bytes; nothing else calls it,
// hence the attribute.
[[maybe_unused]] static void PrintTo(const TerminationCriteria& criteria, std::ostream* os) {
  *os << encoding::to_text(criteria);
}

namespace {

using test_support::Source;
using test_support::expect_refused;
using test_support::expect_read;

// Sets only turn_cap and leaves every other optional empty, which is what both {"turn_cap":N} and
// the one-element array [N] read to.
TerminationCriteria with_turn_cap(std::uint32_t cap) {
  TerminationCriteria c;
  c.turn_cap = cap;
  return c;
}

// Fills all ten fields. A false manual_only shows that a false boolean still counts as present and
// is written. The largest 64-bit token cap shows that the full unsigned range survives both text
// and value paths.
TerminationCriteria every_field() {
  TerminationCriteria c;
  c.turn_cap = 12;
  c.consecutive_passes = 2;
  c.convergence_count = 3;
  c.silent_for_ms = 120000;
  c.all_have_spoken_once = true;
  c.manual_only = false;
  c.cost_cap_usd = 1.5;
  c.token_cap = std::numeric_limits<std::uint64_t>::max();
  c.predicate = "votes >= 3";
  c.quorum_pass = 4;
  return c;
}

// Checks the accepted input shapes and that null, absent and unknown keys all leave fields unset.
TEST(TerminationCriteriaTest, ReadsObjectAndArrayForms) {
  TerminationCriteria passes;
  passes.consecutive_passes = 3;
  TerminationCriteria cost;
  cost.cost_cap_usd = 5.0;
  // In the array form a position picks the field: "[null,3]" skips turn_cap and puts 3 into
  // consecutive_passes, the second field. "[]" reads as all unset, so shorter arrays are fine. The
  // unknown key "rounds" is skipped whatever its value. In the value form a repeated key keeps its
  // last occurrence, so a null followed by 100 ends as 100.
  expect_read<TerminationCriteria>({
      {"EmptyObject", Source::value, "{}", TerminationCriteria{}},
      {"EmptyObjectFromText", Source::text, "{}", TerminationCriteria{}},
      {"TurnCapNullPredicateAndUnknownKey", Source::value, R"({"turn_cap":12,"predicate":null,"rounds":[1,2]})",
       with_turn_cap(12)},
      {"AllNull", Source::text,
       R"({"turn_cap":null,"consecutive_passes":null,"convergence_count":null,"silent_for_ms":null,)"
       R"("all_have_spoken_once":null,"manual_only":null,"cost_cap_usd":null,"token_cap":null,"predicate":null,)"
       R"("quorum_pass":null})",
       TerminationCriteria{}},
      {"IntegerCostReadsAsDouble", Source::value, R"({"cost_cap_usd":5})", cost},
      {"EveryFieldFromText", Source::text,
       R"({"quorum_pass":4,"predicate":"votes >= 3","token_cap":18446744073709551615,"cost_cap_usd":1.5,)"
       R"("manual_only":false,"all_have_spoken_once":true,"silent_for_ms":120000,"convergence_count":3,)"
       R"("consecutive_passes":2,"turn_cap":12})",
       every_field()},
      {"LargestCounts", Source::value, R"({"turn_cap":4294967295})", with_turn_cap(4294967295U)},
      {"ArrayOfOne", Source::value, "[10]", with_turn_cap(10)},
      {"ArrayNullThenThree", Source::value, "[null,3]", passes},
      {"EmptyArray", Source::value, "[]", TerminationCriteria{}},
      {"EmptyArrayFromText", Source::text, "[]", TerminationCriteria{}},
      {"ArrayOfTen", Source::text, R"([12,2,3,120000,true,false,1.5,18446744073709551615,"votes >= 3",4])",
       every_field()},
      {"RepeatedKeyInValueKeepsLast", Source::value, R"({"token_cap":null,"token_cap":100,"turn_cap":12})",
       [] {
         // Expected result for the repeated-key case: turn_cap from the helper plus the last
         // token_cap value.
         TerminationCriteria c = with_turn_cap(12);
         c.token_cap = 100;
         return c;
       }()},
  });
}

// Counts are checked against the u32 or u64 range, so 4294967296 and -1 are refused, and 12.0 is
// refused even though it is whole. Eleven array elements fail differently by source: the value
// form reports the length, while the text form stops at the eleventh element, column 33. Only text
// reading detects repeated keys, and errors from text carry their line and column.
TEST(TerminationCriteriaTest, RefusesInvalidInput) {
  expect_refused<TerminationCriteria>({
      {"TurnCapNegative", Source::value, R"({"turn_cap":-1})", "invalid value: integer `-1`, expected u32"},
      {"TurnCapTooLarge", Source::value, R"({"turn_cap":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"TurnCapWithFraction", Source::value, R"({"turn_cap":12.0})", "invalid type: floating point `12.0`, expected u32"},
      {"TurnCapText", Source::value, R"({"turn_cap":"12"})", R"(invalid type: string "12", expected u32)"},
      {"QuorumNegative", Source::value, R"({"quorum_pass":-3})", "invalid value: integer `-3`, expected u32"},
      {"SilentForNegative", Source::value, R"({"silent_for_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {"TokenCapFraction", Source::value, R"({"token_cap":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"CostCapText", Source::value, R"({"cost_cap_usd":"5"})", R"(invalid type: string "5", expected f64)"},
      {"AllHaveSpokenText", Source::value, R"({"all_have_spoken_once":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {"ManualOnlyInteger", Source::value, R"({"manual_only":1})", "invalid type: integer `1`, expected a boolean"},
      {"PredicateNumber", Source::value, R"({"predicate":3})", "invalid type: integer `3`, expected a string"},
      {"Text", Source::value, R"("turn_cap")", R"(invalid type: string "turn_cap", expected struct TerminationCriteria)"},
      {"Number", Source::value, "12", "invalid type: integer `12`, expected struct TerminationCriteria"},
      {"ArrayOfElevenFromValue", Source::value, "[1,2,3,4,true,false,1.0,5,\"p\",6,7]",
       "invalid length 11, expected fewer elements in array"},
      {"ArrayOfElevenFromText", Source::text, "[1,2,3,4,true,false,1.0,5,\"p\",6,7]",
       "trailing characters at line 1 column 33"},
      {"ArrayWithBadElement", Source::value, R"([null,"x"])", R"(invalid type: string "x", expected u32)"},
      // The stored text is read straight, where a repeated key is visible.
      {"StoredTextRepeatsTokenCapAfterNull", Source::text, R"({"token_cap":null,"token_cap":100})",
       "duplicate field `token_cap` at line 1 column 29"},
      {"StoredTextRepeatsTurnCap", Source::text, R"({"turn_cap":1, "turn_cap":1})",
       "duplicate field `turn_cap` at line 1 column 25"},
      {"BadValueInStoredText", Source::text, R"({"turn_cap":12.0})",
       "invalid type: floating point `12.0`, expected u32 at line 1 column 16"},
      {"TextInStoredText", Source::text, R"("x")", R"(invalid type: string "x", expected struct TerminationCriteria at line 1 column 3)"},
  });
}

// Checks that writing emits only the fields that are set, in both key orders.
TEST(TerminationCriteriaTest, WritesPresentFieldsOnly) {
  struct Case {
    std::string_view name;
    TerminationCriteria criteria;
    std::string_view text;   // straight to text (the stored row): declaration order
    std::string_view value;  // as a JSON value (answers): sorted keys
  };
  // A NaN cost is written as null, not dropped. A whole cost of 5.0 keeps its ".0" so it still
  // reads as a floating-point number.
  TerminationCriteria not_finite;
  not_finite.cost_cap_usd = std::numeric_limits<double>::quiet_NaN();
  TerminationCriteria whole_cost;
  whole_cost.cost_cap_usd = 5.0;
  const std::vector<Case> cases = {
      {"NothingSet", TerminationCriteria{}, "{}", "{}"},
      {"TurnCapOnly", with_turn_cap(12), R"({"turn_cap":12})", R"({"turn_cap":12})"},
      {"WholeCostKeepsFraction", whole_cost, R"({"cost_cap_usd":5.0})", R"({"cost_cap_usd":5.0})"},
      {"CostNotFiniteIsNull", not_finite, R"({"cost_cap_usd":null})", R"({"cost_cap_usd":null})"},
      {"EveryField", every_field(),
       R"({"turn_cap":12,"consecutive_passes":2,"convergence_count":3,"silent_for_ms":120000,)"
       R"("all_have_spoken_once":true,"manual_only":false,"cost_cap_usd":1.5,"token_cap":18446744073709551615,)"
       R"("predicate":"votes >= 3","quorum_pass":4})",
       R"({"all_have_spoken_once":true,"consecutive_passes":2,"convergence_count":3,"cost_cap_usd":1.5,)"
       R"("manual_only":false,"predicate":"votes >= 3","quorum_pass":4,"silent_for_ms":120000,)"
       R"("token_cap":18446744073709551615,"turn_cap":12})"},
  };
  // Each case checks both writers: to_text for stored text and the dumped to_json value for
  // answers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoding::to_text(c.criteria), c.text);
    EXPECT_EQ(json::dump(encoding::to_json(c.criteria)), c.value);
  }
}

// Writes each criteria, reads it back through both text and value, and compares with the expected
// result. That result equals the written criteria except for a cost that is not finite.
TEST(TerminationCriteriaTest, StoredTextReadsBack) {
  TerminationCriteria not_finite = with_turn_cap(3);
  not_finite.cost_cap_usd = std::numeric_limits<double>::infinity();
  // Expected result for the infinite cost: the null it becomes on writing reads as an unset cost,
  // leaving only turn_cap.
  TerminationCriteria absent_cost = with_turn_cap(3);
  const std::vector<std::pair<TerminationCriteria, TerminationCriteria>> cases = {
      {TerminationCriteria{}, TerminationCriteria{}},
      {with_turn_cap(12), with_turn_cap(12)},
      {every_field(), every_field()},
      // A cost cap that is not finite is stored as null and reads back absent.
      {not_finite, absent_cost},
  };
  // SCOPED_TRACE shows the written text, so a failing case names the exact JSON that would not
  // read back.
  for (const auto& [written, expected] : cases) {
    const std::string text = encoding::to_text(written);
    SCOPED_TRACE(text);
    auto from_text = encoding::from_text<TerminationCriteria>(text);
    ASSERT_TRUE(from_text.has_value()) << from_text.error().text();
    EXPECT_EQ(*from_text, expected);
    // The value path must drop the null cost the same way the text path does.
    auto from_value = encoding::from_json<TerminationCriteria>(encoding::to_json(written));
    ASSERT_TRUE(from_value.has_value()) << from_value.error().text();
    EXPECT_EQ(*from_value, expected);
  }
}

}  // namespace
}  // namespace agent_proto
