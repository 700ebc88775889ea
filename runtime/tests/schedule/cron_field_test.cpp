/*
 * Checks the cron field parser with tables of cases. parse_field reads one field's text, within
 * its bounds and with an optional name table, into a value set that keeps those bounds, or it
 * returns the message of the first failing element. parse_number_or_alias reads a single token.
 * normalise_dow rewrites weekday sevens as zero in the text. is_full is asked of a parsed field.
 */
#include "agent_runtime/schedule/cron_field.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/field_values.hpp"

namespace agent_runtime::schedule {
namespace {

using test_support::values_of;

TEST(CronFieldTest, ReadsElementsRangesAndSteps) {
  struct Case {
    std::string_view text;
    std::uint8_t lower;
    std::uint8_t upper;
    std::span<const CronName> names;
    std::vector<unsigned> values;
  };
  const std::vector<Case> cases = {
      {"*", 0, 5, {}, {0, 1, 2, 3, 4, 5}},
      {"*/2", 0, 5, {}, {0, 2, 4}},
      {"1-4", 0, 5, {}, {1, 2, 3, 4}},
      {"1-5/2", 0, 5, {}, {1, 3, 5}},
      {"5/15", 0, 59, {}, {5}},
      {"1,3,3,2", 0, 5, {}, {1, 2, 3}},
      {"05,+4", 0, 5, {}, {4, 5}},
      {"1-12/3", 1, 12, kMonthNames, {1, 4, 7, 10}},
      {"JAN-mar", 1, 12, kMonthNames, {1, 2, 3}},
      {"Dec", 1, 12, kMonthNames, {12}},
      {"mon-fri", 0, 6, kWeekdayNames, {1, 2, 3, 4, 5}},
      {"SUN,sat", 0, 6, kWeekdayNames, {0, 6}},
      {"*/255", 0, 59, {}, {0}},
      {"4-4", 0, 5, {}, {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto field = parse_field(c.text, c.lower, c.upper, c.names);
    ASSERT_TRUE(field.has_value()) << field.error();
    EXPECT_EQ(values_of(*field), c.values);
    EXPECT_EQ(field->lower, c.lower);
    EXPECT_EQ(field->upper, c.upper);
  }
}

// The step is checked before the start token, so "x/0" fails on the step. A reversed range is
// reported as out of range, quoted without its step: "5-1/2" names '5-1'. 255 fails on the range
// check, while 256 already fails as a token.
TEST(CronFieldTest, RefusesWithTheFirstFailingElement) {
  struct Case {
    std::string_view text;
    std::uint8_t lower;
    std::uint8_t upper;
    std::span<const CronName> names;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"1,,2", 0, 59, {}, "cron field has empty list element: '1,,2'"},
      {"1,", 0, 59, {}, "cron field has empty list element: '1,'"},
      {",1", 0, 59, {}, "cron field has empty list element: ',1'"},
      {"x,,1", 0, 59, {}, "invalid cron token 'x'"},
      {"*/0", 0, 59, {}, "cron step must be > 0 in '*/0'"},
      {"*/+0", 0, 59, {}, "cron step must be > 0 in '*/+0'"},
      {"*/+", 0, 59, {}, "invalid step value '+' in '*/+'"},
      {"*/", 0, 59, {}, "invalid step value '' in '*/'"},
      {"*/256", 0, 59, {}, "invalid step value '256' in '*/256'"},
      {"*/1/2", 0, 59, {}, "invalid step value '1/2' in '*/1/2'"},
      {"*/-1", 0, 59, {}, "invalid step value '-1' in '*/-1'"},
      {"x/0", 0, 59, {}, "cron step must be > 0 in 'x/0'"},
      {"x/y", 0, 59, {}, "invalid step value 'y' in 'x/y'"},
      {"60", 0, 59, {}, "cron field value out of range '60' (expected 0..=59)"},
      {"255", 0, 59, {}, "cron field value out of range '255' (expected 0..=59)"},
      {"256", 0, 59, {}, "invalid cron token '256'"},
      {"-5", 0, 59, {}, "invalid cron token ''"},
      {"5-", 0, 59, {}, "invalid cron token ''"},
      {"1-2-3", 0, 59, {}, "invalid cron token '2-3'"},
      {"*-5", 0, 59, {}, "invalid cron token '*'"},
      {"5-1", 0, 59, {}, "cron field value out of range '5-1' (expected 0..=59)"},
      {"5-1/2", 0, 59, {}, "cron field value out of range '5-1' (expected 0..=59)"},
      {"0", 1, 31, {}, "cron field value out of range '0' (expected 1..=31)"},
      {"0-5", 1, 31, {}, "cron field value out of range '0-5' (expected 1..=31)"},
      {"1,2,99", 0, 59, {}, "cron field value out of range '99' (expected 0..=59)"},
      {"sun", 1, 12, kMonthNames, "invalid cron token 'sun'"},
      {"jan", 0, 59, {}, "invalid cron token 'jan'"},
      {"janu", 1, 12, kMonthNames, "invalid cron token 'janu'"},
      {"1.5", 0, 59, {}, "invalid cron token '1.5'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto field = parse_field(c.text, c.lower, c.upper, c.names);
    ASSERT_FALSE(field.has_value());
    EXPECT_EQ(field.error(), c.error);
  }
}

// Leading zeros and one plus sign are allowed. Spaces around a token pass only when it matches a
// name. The range is not checked here, so 7 passes with the weekday names.
TEST(CronFieldTest, ReadsNumbersAndNames) {
  struct Case {
    std::string_view token;
    std::span<const CronName> names;
    int value;  // -1: refused with the token message
  };
  const std::vector<Case> cases = {
      {"0", {}, 0},        {"05", {}, 5},          {"+5", {}, 5},          {"255", {}, 255},
      {"0000255", {}, 255}, {"256", {}, -1},       {"", {}, -1},           {"+", {}, -1},
      {"-1", {}, -1},      {" 5", {}, -1},         {"5 ", {}, -1},         {"mon", {}, -1},
      {"mon", kWeekdayNames, 1}, {"MON", kWeekdayNames, 1}, {" Mon ", kWeekdayNames, 1},
      {"monday", kWeekdayNames, -1}, {"oct", kMonthNames, 10}, {"7", kWeekdayNames, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const auto value = parse_number_or_alias(c.token, c.names);
    if (c.value < 0) {
      ASSERT_FALSE(value.has_value());
      EXPECT_EQ(value.error(), "invalid cron token '" + std::string(c.token) + "'");
    } else {
      ASSERT_TRUE(value.has_value()) << value.error();
      EXPECT_EQ(*value, c.value);
    }
  }
}

// Each number that equals seven once its leading zeros are dropped becomes "0", whether it stands
// alone, in a range, in a step or in a list. Other numbers and names are left as written.
TEST(CronFieldTest, NormalisesSevenToSunday) {
  struct Case {
    std::string_view text;
    std::string_view normalised;
  };
  const std::vector<Case> cases = {
      {"7", "0"},       {"07", "0"},     {"007", "0"},     {"0-7", "0-0"}, {"5-7", "5-0"},
      {"*/7", "*/0"},   {"17", "17"},    {"70", "70"},     {"77", "77"},   {"1,7,3", "1,0,3"},
      {"sun-sat", "sun-sat"}, {"", ""}, {"7/7", "0/0"},   {"00000000000000000000007", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalise_dow(c.text), c.normalised);
  }
}

TEST(CronFieldTest, FullnessIsJudgedOnTheSet) {
  struct Case {
    std::string_view text;
    std::uint8_t lower;
    std::uint8_t upper;
    std::span<const CronName> names;
    bool full;
  };
  const std::vector<Case> cases = {
      {"*", 1, 31, {}, true},         {"1-31", 1, 31, {}, true},          {"*/1", 1, 31, {}, true},
      {"1-15,16-31", 1, 31, {}, true}, {"1-30", 1, 31, {}, false},        {"*/2", 1, 31, {}, false},
      {"0-6", 0, 6, {}, true},        {"sun-sat", 0, 6, kWeekdayNames, true}, {"mon-sat", 0, 6, kWeekdayNames, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto field = parse_field(c.text, c.lower, c.upper, c.names);
    ASSERT_TRUE(field.has_value()) << field.error();
    EXPECT_EQ(field->is_full(), c.full);
  }
}

}  // namespace
}  // namespace agent_runtime::schedule
