/*
 * Checks that every ValidationPolicy value is written by the JSON codec as its lower-case name and
 * read back as the same value, and that reading any other name fails with an error that lists all
 * four accepted names.
 */
#include "agent_proto/schema/validation_policy.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"

namespace agent_proto {
namespace {

TEST(ValidationPolicyTest, IsWrittenAndReadAsItsName) {
  struct Case {
    ValidationPolicy policy;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {ValidationPolicy::fail, "fail"},
      {ValidationPolicy::coerce, "coerce"},
      {ValidationPolicy::default_, "default"},
      {ValidationPolicy::drop_field, "drop_field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encoding::to_json(c.policy), Json(std::string(c.text)));
    const auto read = encoding::from_json<ValidationPolicy>(Json(std::string(c.text)));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, c.policy);
  }
}

TEST(ValidationPolicyTest, RefusesUnknownNames) {
  // This differs from a valid name only by case, so names are matched case-sensitively.
  const auto read = encoding::from_json<ValidationPolicy>(Json("Fail"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text(), "unknown variant `Fail`, expected one of `fail`, `coerce`, `default`, `drop_field`");
}

}  // namespace
}  // namespace agent_proto
