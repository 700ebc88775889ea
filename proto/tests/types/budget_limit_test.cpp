/*
 * Checks BudgetLimit reading and writing: two optional limits, a cost as a double and a token
 * count as a u64. Reads are checked from an object or a two-element array, coming either from a
 * parsed value or from text. Writing always emits both keys, with null for an absent limit.
 * Refusals are compared against exact error texts.
 */
#include "agent_proto/types/budget_limit.hpp"

#include <limits>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/cases.hpp"
#include "support/sources.hpp"

namespace agent_proto {

// Lets gtest show a BudgetLimit in failure output as its JSON text. It sits in agent_proto so
// argument-dependent lookup finds it.
[[maybe_unused]] static void PrintTo(const BudgetLimit& limit, std::ostream* os) { *os << encoding::to_text(limit); }

namespace {

using test_support::expect_read;
using test_support::expect_refused;
using test_support::Source;

// Missing keys and explicit nulls both read as absent. An integer cost is written back as 2.0. The
// largest u64 survives from text. The array form is positional, cost first and then tokens.
TEST(BudgetLimitTest, ReadsAndWritesNullForAbsentLimits) {
  expect_read<BudgetLimit>({
      {"Empty", Source::value, "{}", BudgetLimit{}, R"({"max_cost_usd":null,"max_tokens":null})"},
      {"Nulls", Source::value, R"({"max_cost_usd":null,"max_tokens":null})", BudgetLimit{}},
      {"IntegerCost", Source::value, R"({"max_cost_usd":2})", BudgetLimit{2.0, std::nullopt},
       R"({"max_cost_usd":2.0,"max_tokens":null})"},
      {"Both", Source::text, R"({"max_tokens":18446744073709551615,"max_cost_usd":0.25})",
       BudgetLimit{0.25, std::numeric_limits<std::uint64_t>::max()}},
      {"ArrayOfTwo", Source::value, "[null,1000]", BudgetLimit{std::nullopt, 1000}},
  });
}

// A duplicate key is only caught in text input, and is reported with its position. Column 28 is
// the closing quote of the second "max_tokens". A negative token count and a string cost are
// refused by type.
TEST(BudgetLimitTest, RefusesWithExactTexts) {
  expect_refused<BudgetLimit>({
      {"ArrayOfOne", Source::value, "[1.5]", "invalid length 1, expected struct BudgetLimit with 2 elements"},
      {"ArrayOfThree", Source::value, "[1.5,1,2]", "invalid length 3, expected fewer elements in array"},
      {"NegativeTokens", Source::value, R"({"max_tokens":-1})", "invalid value: integer `-1`, expected u64"},
      {"TextCost", Source::value, R"({"max_cost_usd":"1"})", R"(invalid type: string "1", expected f64)"},
      {"DuplicateInText", Source::text, R"({"max_tokens":1,"max_tokens":2})",
       "duplicate field `max_tokens` at line 1 column 28"},
      {"Boolean", Source::value, "true", "invalid type: boolean `true`, expected struct BudgetLimit"},
  });
}

// A NaN cost has no JSON number, so it is written as null.
TEST(BudgetLimitTest, WritesNonFiniteCostAsNull) {
  const BudgetLimit limit{std::numeric_limits<double>::quiet_NaN(), 5};
  EXPECT_EQ(json::dump(encoding::to_json(limit)), R"({"max_cost_usd":null,"max_tokens":5})");
}

}  // namespace
}  // namespace agent_proto
