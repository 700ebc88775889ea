/*
 * Checks that values_equal and value_hash agree on each pair. Numbers equal in value are equal and
 * hash alike, such as 3 and 3.0, or 0 and -0.0, also when nested in arrays and objects.
 * Neighbouring integers too large for one double to tell apart are unequal and hash apart.
 */
#include "schema/value_compare.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/sources.hpp"

namespace agent_proto::schema::detail {
namespace {

using test_support::parsed;

TEST(ValueCompareTest, HashesEqualValuesAlikeAndDistinctIntegersApart) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same_hash;
  };
  const std::vector<Case> cases = {
      {"3", "3.0", true},
      {"-3", "-3.0", true},
      {"0", "-0.0", true},
      {"18446744073709551615", "18446744073709551615", true},
      {"[1,{\"a\":2}]", "[1.0,{\"a\":2.0}]", true},
      {"1.5", "1.5", true},
      // Distinct integers that one double cannot tell apart.
      {"1152921504606846976", "1152921504606846977", false},
      {"-9223372036854775807", "-9223372036854775806", false},
      {"18446744073709551614", "18446744073709551615", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + std::string(c.b));
    const Json a = parsed(c.a);
    const Json b = parsed(c.b);
    EXPECT_EQ(values_equal(a, b), c.same_hash);
    // Equal values must hash alike, and the distinct pairs here also expect different hashes, so a
    // collision between them fails too.
    EXPECT_EQ(value_hash(a) == value_hash(b), c.same_hash);
  }
}

}  // namespace
}  // namespace agent_proto::schema::detail
