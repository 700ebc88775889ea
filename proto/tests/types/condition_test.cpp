/*
 * Checks how a Condition, which holds one expression string, is read from JSON and which inputs
 * are refused with which message. Each case gives a name, the Source to read through, the input,
 * and either the expected Condition or the exact error text. The shared expect_read and
 * expect_refused helpers run the cases.
 */
#include "agent_proto/types/condition.hpp"

#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "support/sources.hpp"

namespace agent_proto {

// Lets test failures print a Condition as its bare expression string.
[[maybe_unused]] static void PrintTo(const Condition& condition, std::ostream* os) { *os << condition.expression; }

namespace {

using test_support::expect_read;
using test_support::expect_refused;
using test_support::Source;

TEST(ConditionTest, ReadsOneExpression) {
  expect_read<Condition>({
      {"Object", Source::value, R"({"expression":"score > 0.5"})", Condition{"score > 0.5"},
       R"({"expression":"score > 0.5"})"},
      {"OtherKeysIgnored", Source::value, R"({"expression":"a","lang":"x","weight":2})", Condition{"a"}},
      {"ArrayOfOne", Source::value, R"(["ok == true"])", Condition{"ok == true"}},
  });
}

// Array elements must be strings, so an array of objects fails on its first element's type. Two
// strings fail on length instead.
TEST(ConditionTest, RefusesAnythingButOneCondition) {
  expect_refused<Condition>({
      {"Text", Source::value, R"("a > 1")", R"(invalid type: string "a > 1", expected struct Condition)"},
      {"EmptyArray", Source::value, "[]", "invalid length 0, expected struct Condition with 1 element"},
      {"TwoConditions", Source::value, R"([{"expression":"a"},{"expression":"b"}])",
       "invalid type: map, expected a string"},
      {"TwoTexts", Source::value, R"(["a","b"])", "invalid length 2, expected fewer elements in array"},
      {"Missing", Source::value, "{}", "missing field `expression`"},
      {"NullExpression", Source::value, R"({"expression":null})", "invalid type: null, expected a string"},
  });
}

}  // namespace
}  // namespace agent_proto
