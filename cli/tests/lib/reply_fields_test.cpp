/*
 * Checks the agent_cli::reply helpers that read one member of a JSON reply without failing. Each
 * returns the default, an empty optional or null when the reply is not an object, the member is
 * absent or its type does not fit. The same file covers the two number formats the renderers rely
 * on: fixed, for a set count of decimals, and plain_decimal, for the shortest digits without an
 * exponent.
 */
#include "agent_cli/reply_fields.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent_cli::reply {
namespace {

using agent_proto::Json;

// integer accepts only a JSON number written as a non-negative integer, up to the largest 64-bit
// unsigned value. number accepts any JSON number as a double. Neither accepts strings, null or
// booleans.
TEST(ReplyFieldsTest, OnlyPlainNonNegativeIntegersAreIntegers) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> integer;
    std::optional<double> number;
  };
  const std::vector<Case> cases = {
      {"5", 5, 5.0},
      {"0", 0, 0.0},
      {"18446744073709551615", 18446744073709551615ULL, 18446744073709551615.0},
      {"5.0", std::nullopt, 5.0},
      {"-1", std::nullopt, -1.0},
      {"1e3", std::nullopt, 1000.0},
      {"12.5", std::nullopt, 12.5},
      {"\"5\"", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const Json reply = Json::parse(R"({"n":)" + c.value + "}");
    EXPECT_EQ(integer(reply, "n"), c.integer);
    EXPECT_EQ(number(reply, "n"), c.number);
  }
  // A value built in code holds a non-negative integer as a signed number.
  EXPECT_EQ(integer(Json{{"n", 7}}, "n"), 7U);
  EXPECT_EQ(integer(Json{{"n", -7}}, "n"), std::nullopt);
}

// member gives null for a value that is not an object, so every reader built on it falls back to
// its default there.
TEST(ReplyFieldsTest, MissingOrMistypedMembersTakeTheDefault) {
  const Json reply = Json::parse(R"({"s":"text","n":3,"f":1.5})");
  EXPECT_EQ(text_or(reply, "s", "?"), "text");
  EXPECT_EQ(text_or(reply, "n", "?"), "?");
  EXPECT_EQ(text_or(reply, "absent", "?"), "?");
  EXPECT_EQ(integer_or(reply, "f", 9), 9U);
  EXPECT_EQ(number_or(reply, "s", 0.25), 0.25);
  // Not an object at all.
  EXPECT_EQ(text_or(Json::parse("[1]"), "s", "?"), "?");
  EXPECT_EQ(member(Json("s"), "s"), nullptr);
}

// A tie such as 0.125 at two decimals comes out as 0.12, while 1.23456 at four decimals rounds up
// to 1.2346.
TEST(ReplyFieldsTest, FixedDecimalsRound) {
  EXPECT_EQ(fixed(0.5, 4), "0.5000");
  EXPECT_EQ(fixed(2.0, 4), "2.0000");
  EXPECT_EQ(fixed(1.23456, 4), "1.2346");
  EXPECT_EQ(fixed(3.0, 2), "3.00");
  EXPECT_EQ(fixed(0.125, 2), "0.12");
  EXPECT_EQ(fixed(15.0, 2), "15.00");
}

// null and an absent member give the default, and so does a reply that is not an object. Only true
// and false are read as booleans.
TEST(ReplyFieldsTest, OnlyJsonBooleansAreBooleans) {
  const Json reply = Json::parse(R"({"t":true,"f":false,"s":"true","n":1,"z":null})");
  EXPECT_TRUE(boolean_or(reply, "t", false));
  EXPECT_FALSE(boolean_or(reply, "f", true));
  EXPECT_FALSE(boolean_or(reply, "s", false));
  EXPECT_FALSE(boolean_or(reply, "n", false));
  EXPECT_TRUE(boolean_or(reply, "z", true));
  EXPECT_TRUE(boolean_or(reply, "absent", true));
  EXPECT_FALSE(boolean_or(Json(), "t", false));
}

// Every non-string element is skipped, nested arrays included, and the rest are joined with the
// separator; an empty string results when none remain. Empty strings are kept, so "" and " "
// joined by ", " become ",  ". When the member is not an array, joined_texts gives no value and
// array gives null, and both are checked together.
TEST(ReplyFieldsTest, JoinsTheStringElementsOfAnArray) {
  struct Case {
    std::string value;
    std::optional<std::string> joined;
  };
  const std::vector<Case> cases = {
      {R"(["a","b"])", "a, b"},
      {R"(["a",1,null,"b",["c"]])", "a, b"},
      {R"([1,2])", ""},
      {R"([])", ""},
      {R"([""," "])", ",  "},
      {R"("a")", std::nullopt},
      {R"({"a":"b"})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const Json reply = Json::parse(R"({"list":)" + c.value + "}");
    EXPECT_EQ(joined_texts(reply, "list", ", "), c.joined);
    EXPECT_EQ(array(reply, "list") != nullptr, c.joined.has_value());
  }
  EXPECT_EQ(joined_texts(Json::parse(R"({"list":["a","b"]})"), "list", ","), "a,b");
  EXPECT_EQ(joined_texts(Json::parse("[]"), "list", ","), std::nullopt);
}

// The shortest digits that read back as the same double are spelled out without an exponent. So
// 1e21 gets all its zeros, 1/3 keeps sixteen threes, and NaN and the infinities get fixed words.
TEST(ReplyFieldsTest, PlainDecimalsHaveNoExponentAndTheFewestDigits) {
  struct Case {
    double number;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0.0, "0"},     {2.0, "2"},           {0.5, "0.5"},         {0.125, "0.125"},
      {0.1, "0.1"},   {1e-7, "0.0000001"},  {1e21, "1000000000000000000000"},
      {-0.25, "-0.25"}, {1.0 / 3.0, "0.3333333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(plain_decimal(c.number), c.text);
  }
  // The smallest subnormal: 324 digits after the point, read back exactly.
  const std::string smallest = plain_decimal(std::numeric_limits<double>::denorm_min());
  EXPECT_TRUE(smallest.starts_with("0.000")) << smallest;
  double read_back = 0.0;
  std::from_chars(smallest.data(), smallest.data() + smallest.size(), read_back);
  EXPECT_EQ(read_back, std::numeric_limits<double>::denorm_min());
}

}  // namespace
}  // namespace agent_cli::reply
