/*
 * Tests exact_equal, which compares Json values by JSON meaning: integers and floats never match
 * even when numerically equal, arrays compare in order, and objects ignore member order. Every
 * case runs in both argument orders to show the comparison is symmetric.
 */
#include "agent_proto/json/exact_equal.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_reader.hpp"

namespace agent_proto::json {
namespace {

// A parse failure is recorded as a test failure, but a null Json is still returned so the loop can
// go on with a defined value.
Json read(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

TEST(ExactEqualTest, ComparesByJsonMeaning) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  // "0" against "-0.0" and "[1,2]" against "[1,2.0]" show that an integer never equals a float,
  // and "{}" against "[]" shows that empty containers of different kinds differ.
  const std::vector<Case> cases = {
      {"3", "3", true},
      {"3", "3.0", false},
      {"3.0", "3.0", true},
      {"-3", "-3", true},
      {"0", "-0.0", false},
      {"18446744073709551615", "18446744073709551615", true},
      {"\"a\"", "\"a\"", true},
      {"\"a\"", "\"A\"", false},
      {"null", "null", true},
      {"null", "false", false},
      {"true", "true", true},
      {"[1,2]", "[1,2]", true},
      {"[1,2]", "[2,1]", false},
      {"[1,2]", "[1,2.0]", false},
      {"[1]", "[1,1]", false},
      {R"({"a":1,"b":[3]})", R"({"b":[3],"a":1})", true},
      {R"({"a":1,"b":[3]})", R"({"a":1,"b":[3.0]})", false},
      {R"({"a":1})", R"({"b":1})", false},
      {R"({"a":1})", R"({"a":1,"b":1})", false},
      {"{}", "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(exact_equal(read(c.a), read(c.b)), c.equal);
    EXPECT_EQ(exact_equal(read(c.b), read(c.a)), c.equal);
  }
}

// The same integer held as int64 or as uint64 counts as equal, but -1 and the uint64 maximum
// differ even though they share a bit pattern, and 7 still differs from 7.0.
TEST(ExactEqualTest, TreatsSignedAndUnsignedHoldingsOfOneIntegerAsEqual) {
  EXPECT_TRUE(exact_equal(Json(std::uint64_t{7}), Json(std::int64_t{7})));
  EXPECT_TRUE(exact_equal(Json(std::int64_t{7}), Json(std::uint64_t{7})));
  EXPECT_FALSE(exact_equal(Json(std::int64_t{-1}), Json(std::uint64_t{18446744073709551615u})));
  EXPECT_FALSE(exact_equal(Json(std::int64_t{7}), Json(7.0)));
}

}  // namespace
}  // namespace agent_proto::json
