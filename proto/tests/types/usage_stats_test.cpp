/*
 * Tests UsageStats: four unsigned 64-bit token counts and a floating-point cost, all required.
 * Reading goes through read_from, which feeds the same input to the reader that each Source names:
 * a parsed value, a buffered value, raw text or buffered text. The reading tables show which
 * inputs are accepted, including the positional five-element array form. The refusal tables pin
 * the exact error text, which differs by source in ordering, position and length messages. Writing
 * and round-trip tests cover both key orders, indented text, and the case where a non-finite cost
 * becomes null and then cannot be read back.
 */
#include "agent_proto/types/usage_stats.hpp"

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/sources.hpp"

namespace agent_proto {

// Failure output shows a record as its JSON text.
[[maybe_unused]] static void PrintTo(const UsageStats& stats, std::ostream* os) { *os << encoding::to_text(stats); }

namespace {

using test_support::Source;
using test_support::read_from;

// Largest u64, used to check that counts keep their full range. The infinity and NaN constants
// drive the non-finite cost cases.
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each row names its source so the same shapes are proven through every reader.
TEST(UsageStatsTest, ReadsObjectAndArrayForms) {
  struct Case {
    std::string_view name;
    Source source;
    std::string_view input;
    UsageStats expected;
  };
  // Whole-number costs such as 0 and 3 read as doubles. Unknown keys are skipped without checking
  // their values, even -1e999, which would overflow a double. "Tokens_In" is also treated as
  // unknown because key matching is case sensitive. No rule ties the fields together, so a
  // negative cost and cache counts above the input and output counts are accepted. In the value
  // form a repeated key keeps its last value, so tokens_in reads as 7.
  const std::vector<Case> cases = {
      {"IntegerZeroCostReadsAsDouble", Source::value,
       R"({"tokens_in":10,"tokens_out":5,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0})",
       {10, 5, 0, 0, 0.0}},
      {"IntegerZeroCostReadsAsDoubleFromText", Source::text,
       R"({"tokens_in":10,"tokens_out":5,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0})",
       {10, 5, 0, 0, 0.0}},
      {"IntegerCostTwoReadsAsTwo", Source::text,
       R"({"tokens_in":1,"tokens_out":1,"cache_read_tokens":1,"cache_write_tokens":1,"cost_usd":2})",
       {1, 1, 1, 1, 2.0}},
      {"KeysInAnyOrder", Source::text,
       R"({"cost_usd":0.25,"cache_write_tokens":4,"cache_read_tokens":3,"tokens_out":2,"tokens_in":1})",
       {1, 2, 3, 4, 0.25}},
      {"UnknownKeysIgnoredWhateverTheirValue", Source::text,
       R"({"model":{"name":["x",{"y":null}]},"tokens_in":1,"Tokens_In":"not a count","tokens_out":2,)"
       R"("cache_read_tokens":3,"cache_write_tokens":4,"cost_usd":0.5,"note":-1e999})",
       {1, 2, 3, 4, 0.5}},
      {"UnknownKeysIgnoredInValue", Source::value,
       R"({"tokens_in":1,"tokens_out":2,"cache_read_tokens":3,"cache_write_tokens":4,"cost_usd":0.5,"extra":[]})",
       {1, 2, 3, 4, 0.5}},
      {"NoRelationBetweenFields", Source::value,
       R"({"tokens_in":0,"tokens_out":0,"cache_read_tokens":900,"cache_write_tokens":900,"cost_usd":-1.5})",
       {0, 0, 900, 900, -1.5}},
      {"LargestCounts", Source::text,
       R"({"tokens_in":18446744073709551615,"tokens_out":18446744073709551615,)"
       R"("cache_read_tokens":18446744073709551615,"cache_write_tokens":18446744073709551615,"cost_usd":1e300})",
       {kMaxCount, kMaxCount, kMaxCount, kMaxCount, 1e300}},
      {"LargestCountsFromValue", Source::value,
       R"({"tokens_in":18446744073709551615,"tokens_out":18446744073709551615,)"
       R"("cache_read_tokens":18446744073709551615,"cache_write_tokens":18446744073709551615,"cost_usd":0})",
       {kMaxCount, kMaxCount, kMaxCount, kMaxCount, 0.0}},
      {"LargestCountsInArrayFromBufferedText", Source::buffered_text,
       "[18446744073709551615,18446744073709551615,18446744073709551615,18446744073709551615,-0.5]",
       {kMaxCount, kMaxCount, kMaxCount, kMaxCount, -0.5}},
      {"RepeatedKeyInValueKeepsLast", Source::value,
       R"({"tokens_in":1,"tokens_in":7,"tokens_out":2,"cache_read_tokens":3,"cache_write_tokens":4,"cost_usd":0.5})",
       {7, 2, 3, 4, 0.5}},
      {"IndentedText", Source::text,
       "{\n  \"tokens_in\": 1,\n  \"tokens_out\": 2,\n  \"cache_read_tokens\": 3,\n"
       "  \"cache_write_tokens\": 4,\n  \"cost_usd\": 0.5\n}\n",
       {1, 2, 3, 4, 0.5}},
      {"ArrayFromValue", Source::value, "[1,2,3,4,0.5]", {1, 2, 3, 4, 0.5}},
      {"ArrayFromBufferedValue", Source::buffered, "[1,2,3,4,0.5]", {1, 2, 3, 4, 0.5}},
      {"ArrayFromText", Source::text, "[1, 2, 3, 4, 0.5]", {1, 2, 3, 4, 0.5}},
      {"ArrayIntegerCost", Source::value, "[1,2,3,4,3]", {1, 2, 3, 4, 3.0}},
      {"ObjectFromBufferedText", Source::buffered_text,
       R"({"tokens_in":1,"tokens_out":2,"cache_read_tokens":3,"cache_write_tokens":4,"cost_usd":0.5})",
       {1, 2, 3, 4, 0.5}},
  };
  // read_from returns an expected-style result; on failure its error text goes into the assertion
  // message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stats = read_from<UsageStats>(c.source, c.input);
    ASSERT_TRUE(stats.has_value()) << stats.error().text();
    EXPECT_EQ(*stats, c.expected);
  }
}

// Every row must fail, and the full error text is compared, so changing a message or a field name
// breaks these cases.
TEST(UsageStatsTest, RefusesInvalidInput) {
  struct Case {
    std::string_view name;
    Source source;
    std::string_view input;
    std::string_view error;
  };
  // When several problems exist, the first field read decides the error. A value reads keys in
  // sorted order, so a null cost_usd is reported before tokens_in, while text reports tokens_in
  // first. 18446744073709551616, one past the u64 maximum, is parsed as a float and refused as
  // floating point. 1e400 overflows a double and fails during parsing itself. Six array elements
  // give three different messages depending on the source.
  const std::vector<Case> cases = {
      // Every field is required, and the first missing one in declaration order is named.
      {"EmptyObject", Source::value, "{}", "missing field `tokens_in`"},
      {"MissingCacheReadTokens", Source::value,
       R"({"tokens_in":1,"tokens_out":2,"cache_write_tokens":4,"cost_usd":0.5})", "missing field `cache_read_tokens`"},
      {"MissingOnlyCost", Source::value, R"({"tokens_in":1,"tokens_out":2,"cache_read_tokens":3,"cache_write_tokens":4})",
       "missing field `cost_usd`"},
      {"MissingTwoNamesFirstDeclared", Source::value, R"({"cost_usd":1.0,"tokens_in":1,"cache_read_tokens":3})",
       "missing field `tokens_out`"},
      {"BadValueBeforeMissingField", Source::value, R"({"tokens_in":-1})",
       "invalid value: integer `-1`, expected u64"},
      // Counts are unsigned 64-bit integers.
      {"CountWithFraction", Source::value, R"({"tokens_in":5.0})", "invalid type: floating point `5.0`, expected u64"},
      {"CountWithExponent", Source::value, R"({"tokens_in":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {"NegativeCount", Source::value, R"({"tokens_out":-1})", "invalid value: integer `-1`, expected u64"},
      {"NullCount", Source::value, R"({"cache_read_tokens":null})", "invalid type: null, expected u64"},
      {"TextCount", Source::value, R"({"cache_write_tokens":"10"})", R"(invalid type: string "10", expected u64)"},
      {"BooleanCount", Source::value, R"({"tokens_in":true})", "invalid type: boolean `true`, expected u64"},
      {"ArrayCount", Source::value, R"({"tokens_in":[1]})", "invalid type: sequence, expected u64"},
      {"ObjectCount", Source::value, R"({"tokens_in":{}})", "invalid type: map, expected u64"},
      // The cost is any number and nothing else.
      {"NullCost", Source::value, R"({"cost_usd":null})", "invalid type: null, expected f64"},
      {"TextCost", Source::value, R"({"cost_usd":"0.5"})", R"(invalid type: string "0.5", expected f64)"},
      {"BooleanCost", Source::value, R"({"cost_usd":false})", "invalid type: boolean `false`, expected f64"},
      // Only an object or an array is a record.
      {"TextInPlaceOfRecord", Source::value, R"("usage")", R"(invalid type: string "usage", expected struct UsageStats)"},
      {"IntegerInPlaceOfRecord", Source::value, "5", "invalid type: integer `5`, expected struct UsageStats"},
      {"FloatInPlaceOfRecord", Source::value, "0.5", "invalid type: floating point `0.5`, expected struct UsageStats"},
      {"NullInPlaceOfRecord", Source::value, "null", "invalid type: null, expected struct UsageStats"},
      {"BooleanInPlaceOfRecord", Source::value, "false", "invalid type: boolean `false`, expected struct UsageStats"},
      // The array form holds exactly the five values.
      {"ArrayOfFour", Source::value, "[1,2,3,4]", "invalid length 4, expected struct UsageStats with 5 elements"},
      {"EmptyArray", Source::value, "[]", "invalid length 0, expected struct UsageStats with 5 elements"},
      {"ArrayWithTextCost", Source::value, R"([1,2,3,4,"x"])", R"(invalid type: string "x", expected f64)"},
      {"ArrayWithNegativeCount", Source::value, "[1,-2,3,4,0.5]", "invalid value: integer `-2`, expected u64"},
      {"ArrayOfSixFromValue", Source::value, "[1,2,3,4,0.5,6]", "invalid length 6, expected fewer elements in array"},
      {"ArrayOfSixFromBuffered", Source::buffered, "[1,2,3,4,0.5,6]",
       "invalid length 6, expected 5 elements in sequence"},
      {"ArrayOfSixFromText", Source::text, "[1,2,3,4,0.5,6]", "trailing characters at line 1 column 14"},
      // A JSON value holds its keys sorted, so its first bad value is not the text's first.
      {"ValueReadsKeysInSortedOrder", Source::value, R"({"tokens_in":"x","cost_usd":null})",
       "invalid type: null, expected f64"},
      {"TextReadsKeysInTextOrder", Source::text, R"({"tokens_in":"x","cost_usd":null})",
       R"(invalid type: string "x", expected u64 at line 1 column 16)"},
      // A repeated key is seen only where the text is read.
      {"RepeatedKeyInText", Source::text,
       R"({"tokens_in":1,"tokens_in":2,"tokens_out":2,"cache_read_tokens":3,"cache_write_tokens":4,"cost_usd":0.5})",
       "duplicate field `tokens_in` at line 1 column 26"},
      {"RepeatedKeyInBufferedText", Source::buffered_text,
       R"({"tokens_in":1,"tokens_out":2,"cache_read_tokens":3,"cache_write_tokens":4,"cost_usd":0.5,"cost_usd":1})",
       "duplicate field `cost_usd`"},
      // Errors from text carry their position.
      {"NegativeCountInText", Source::text, R"({"tokens_in":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 15"},
      {"EmptyObjectInText", Source::text, "{}", "missing field `tokens_in` at line 1 column 2"},
      {"ArrayOfFourInText", Source::text, "[1,2,3,4]",
       "invalid length 4, expected struct UsageStats with 5 elements at line 1 column 9"},
      {"TextInPlaceOfRecordInText", Source::text, R"("x")",
       R"(invalid type: string "x", expected struct UsageStats at line 1 column 3)"},
      {"FractionOnSecondLine", Source::text, "{\n  \"tokens_in\": 5.0\n}",
       "invalid type: floating point `5.0`, expected u64 at line 2 column 18"},
      {"CountTooLargeForSixtyFourBits", Source::text, R"({"tokens_in":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 33"},
      {"CostTooLargeForDouble", Source::text,
       R"({"tokens_in":0,"tokens_out":0,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":1e400})",
       "number out of range at line 1 column 91"},
  };
  // If a read wrongly succeeds, the message prints what was read as text; the dereference happens
  // only in that failure case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stats = read_from<UsageStats>(c.source, c.input);
    ASSERT_FALSE(stats.has_value()) << "read " << encoding::to_text(*stats);
    EXPECT_EQ(stats.error().text(), c.error);
  }
}

// Every field is always written because all are required; only the key order differs between the
// two forms.
TEST(UsageStatsTest, WritesEveryFieldInEitherKeyOrder) {
  struct Case {
    std::string_view name;
    UsageStats stats;
    std::string_view text;   // straight to text: declaration order
    std::string_view value;  // as a JSON value: sorted keys
  };
  // A whole cost keeps ".0" and a small one uses exponent form 1.5e-7. NaN, positive infinity and
  // negative infinity all become null, which has no sign.
  const std::vector<Case> cases = {
      {"ZeroCountsAndCost", {10, 5, 0, 0, 0.0},
       R"({"tokens_in":10,"tokens_out":5,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0})",
       R"({"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"tokens_in":10,"tokens_out":5})"},
      {"WholeCostKeepsFraction", {1, 2, 3, 4, 1.0},
       R"({"tokens_in":1,"tokens_out":2,"cache_read_tokens":3,"cache_write_tokens":4,"cost_usd":1.0})",
       R"({"cache_read_tokens":3,"cache_write_tokens":4,"cost_usd":1.0,"tokens_in":1,"tokens_out":2})"},
      {"SmallCostInExponentForm", {0, 0, 0, 0, 1.5e-7},
       R"({"tokens_in":0,"tokens_out":0,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":1.5e-7})",
       R"({"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":1.5e-7,"tokens_in":0,"tokens_out":0})"},
      {"NegativeCost", {0, 0, 0, 0, -2.5},
       R"({"tokens_in":0,"tokens_out":0,"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":-2.5})",
       R"({"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":-2.5,"tokens_in":0,"tokens_out":0})"},
      {"LargestCounts", {kMaxCount, kMaxCount, kMaxCount, kMaxCount, 0.1},
       R"({"tokens_in":18446744073709551615,"tokens_out":18446744073709551615,"cache_read_tokens":18446744073709551615,)"
       R"("cache_write_tokens":18446744073709551615,"cost_usd":0.1})",
       R"({"cache_read_tokens":18446744073709551615,"cache_write_tokens":18446744073709551615,"cost_usd":0.1,)"
       R"("tokens_in":18446744073709551615,"tokens_out":18446744073709551615})"},
      {"NaNCostIsNull", {1, 2, 3, 4, kNaN},
       R"({"tokens_in":1,"tokens_out":2,"cache_read_tokens":3,"cache_write_tokens":4,"cost_usd":null})",
       R"({"cache_read_tokens":3,"cache_write_tokens":4,"cost_usd":null,"tokens_in":1,"tokens_out":2})"},
      {"InfiniteCostIsNull", {1, 2, 3, 4, kInfinity},
       R"({"tokens_in":1,"tokens_out":2,"cache_read_tokens":3,"cache_write_tokens":4,"cost_usd":null})",
       R"({"cache_read_tokens":3,"cache_write_tokens":4,"cost_usd":null,"tokens_in":1,"tokens_out":2})"},
      {"NegativeInfiniteCostIsNull", {1, 2, 3, 4, -kInfinity},
       R"({"tokens_in":1,"tokens_out":2,"cache_read_tokens":3,"cache_write_tokens":4,"cost_usd":null})",
       R"({"cache_read_tokens":3,"cache_write_tokens":4,"cost_usd":null,"tokens_in":1,"tokens_out":2})"},
  };
  // Both writers run for each row, so a change to either key order shows up here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoding::to_text(c.stats), c.text);
    EXPECT_EQ(json::dump(encoding::to_json(c.stats)), c.value);
  }
}

// Round trips through four paths: compact text, the value form, the sorted-key text of the value
// and indented text.
TEST(UsageStatsTest, RoundTripsThroughTextAndValue) {
  const std::vector<UsageStats> cases = {
      {0, 0, 0, 0, 0.0},
      {10, 5, 0, 0, 0.0},
      {1, 2, 3, 4, 0.1},
      {kMaxCount, kMaxCount, kMaxCount, kMaxCount, 1e300},
      {7, 0, 0, 7, -2.5},
      {123456789, 987654321, 42, 17, 0.000012345},
      {1, 1, 1, 1, 1e16},
  };
  // Costs such as 0.1 and 0.000012345 have no exact binary form, so these rows pass only if the
  // written digits parse back to an equal double.
  for (const auto& stats : cases) {
    SCOPED_TRACE(encoding::to_text(stats));
    auto from_text = encoding::from_text<UsageStats>(encoding::to_text(stats));
    ASSERT_TRUE(from_text.has_value()) << from_text.error().text();
    EXPECT_EQ(*from_text, stats);

    auto from_value = encoding::from_json<UsageStats>(encoding::to_json(stats));
    ASSERT_TRUE(from_value.has_value()) << from_value.error().text();
    EXPECT_EQ(*from_value, stats);

    // The sorted text of the value form reads back as well.
    auto from_sorted = encoding::from_text<UsageStats>(json::dump(encoding::to_json(stats)));
    ASSERT_TRUE(from_sorted.has_value()) << from_sorted.error().text();
    EXPECT_EQ(*from_sorted, stats);

    // Indented layout must read back like the compact one, because the text reader ignores
    // whitespace between tokens.
    auto from_indented = encoding::from_text<UsageStats>(encoding::to_text(stats, json::Layout::indented));
    ASSERT_TRUE(from_indented.has_value()) << from_indented.error().text();
    EXPECT_EQ(*from_indented, stats);
  }
}

// A cost that is not finite leaves as null, and null is no cost: such a record does not read back.
TEST(UsageStatsTest, NonFiniteCostDoesNotReadBack) {
  // Every count is zero, so the only failure can come from the cost.
  const UsageStats stats{0, 0, 0, 0, kNaN};

  // The null cost sits in the final key of the declaration-order text, so the error points near
  // its end, at column 90.
  auto from_text = encoding::from_text<UsageStats>(encoding::to_text(stats));
  ASSERT_FALSE(from_text.has_value());
  EXPECT_EQ(from_text.error().text(), "invalid type: null, expected f64 at line 1 column 90");

  // The value form has no position, so the same error carries no line or column.
  auto from_value = encoding::from_json<UsageStats>(encoding::to_json(stats));
  ASSERT_FALSE(from_value.has_value());
  EXPECT_EQ(from_value.error().text(), "invalid type: null, expected f64");
}

// The indented layout uses two spaces, ": " between key and value, one field per line and no
// trailing newline after the closing brace.
TEST(UsageStatsTest, WritesIndentedTextInDeclarationOrder) {
  EXPECT_EQ(encoding::to_text(UsageStats{1, 2, 3, 4, 0.5}, json::Layout::indented),
            "{\n"
            "  \"tokens_in\": 1,\n"
            "  \"tokens_out\": 2,\n"
            "  \"cache_read_tokens\": 3,\n"
            "  \"cache_write_tokens\": 4,\n"
            "  \"cost_usd\": 0.5\n"
            "}");
}

}  // namespace
}  // namespace agent_proto
