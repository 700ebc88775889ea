/*
 * Tests the decimal number reader. An optional sign comes first, then digits with an optional dot
 * and at least one digit on one side, then an optional exponent. Alternatively the text may be
 * "inf", "infinity" or "nan" in any letter case. is_decimal_number_text accepts such text and
 * decimal_number_value converts it. Values beyond the double range become a signed infinity or a
 * signed zero instead of failing. Any other text is refused, including text with spaces at either
 * end.
 */
#include "agent_dag/condition/decimal_number.hpp"

#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_dag::condition {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(DecimalNumberTest, ReadsNumeralsAndWords) {
  struct Case {
    std::string_view text;
    double value;
  };
  // Mantissa and exponent are scaled together. 0.00000000000000000001e330 is 1e310, beyond the
  // largest double, so it gives infinity. 100000000000000000000e-400 is 1e-380, below the
  // smallest, so it gives zero. An exponent of twenty digits still yields infinity.
  const std::vector<Case> cases = {
      {"5", 5.0},
      {"5.", 5.0},
      {".5", 0.5},
      {"5.25", 5.25},
      {"+5", 5.0},
      {"-2", -2.0},
      {"1e3", 1000.0},
      {"1E3", 1000.0},
      {"1e+3", 1000.0},
      {"2.5e-1", 0.25},
      {"-.5e1", -5.0},
      {"007", 7.0},
      {"0", 0.0},
      {"inf", kInf},
      {"INF", kInf},
      {"-inf", -kInf},
      {"+Infinity", kInf},
      {"iNfInItY", kInf},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e99999999999999999999", kInf},
      {"0.00000000000000000001e330", kInf},
      {"1e-400", 0.0},
      {"100000000000000000000e-400", 0.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(is_decimal_number_text(c.text));
    const auto value = decimal_number_value(c.text);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, c.value);
  }
}

TEST(DecimalNumberTest, KeepsTheSignOfAZeroTooSmallToHold) {
  // The value underflows to a negative zero. That compares equal to 0.0, so only signbit shows the
  // sign was kept.
  const auto value = decimal_number_value("-1e-400");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 0.0);
  EXPECT_TRUE(std::signbit(*value));
}

TEST(DecimalNumberTest, ReadsNanInAnyCase) {
  for (const std::string_view text : {"nan", "NaN", "NAN", "-nan", "+nAn"}) {
    SCOPED_TRACE(text);
    const auto value = decimal_number_value(text);
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(std::isnan(*value));
  }
}

TEST(DecimalNumberTest, RefusesEverythingElse) {
  // Each is refused: a lone sign or dot, an exponent without digits, an outer space, separators,
  // hex, doubled signs, a partial or overlong word, a suffix, a fractional exponent, and a minus
  // sign that is not the ASCII hyphen.
  const std::vector<std::string_view> texts = {
      "",     ".",    "+",     "-",    "e5",   "5e",    "5e+",  "1.2.3", " 5",   "5 ",  "1_000", "0x10",
      "1,5",  "++5",  "+-5",   "in",   "infin", "nana", "infinityy", "5f", "1e5.5", "..5", "5..", "−5",
  };
  for (const auto text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(is_decimal_number_text(text));
    EXPECT_FALSE(decimal_number_value(text).has_value());
  }
}

}  // namespace
}  // namespace agent_dag::condition
