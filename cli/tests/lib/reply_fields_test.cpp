#include "agent_cli/reply_fields.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent_cli::reply {
namespace {

using agent_proto::Json;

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

TEST(ReplyFieldsTest, FixedDecimalsRound) {
  EXPECT_EQ(fixed(0.5, 4), "0.5000");
  EXPECT_EQ(fixed(2.0, 4), "2.0000");
  EXPECT_EQ(fixed(1.23456, 4), "1.2346");
  EXPECT_EQ(fixed(3.0, 2), "3.00");
  EXPECT_EQ(fixed(0.125, 2), "0.12");
  EXPECT_EQ(fixed(15.0, 2), "15.00");
}

}  // namespace
}  // namespace agent_cli::reply
