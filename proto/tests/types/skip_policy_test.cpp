/*
 * Checks that SkipPolicy is written and read as its three snake_case texts. Matching is exact in
 * case and punctuation. An integer is not taken as a position, and the map form must have exactly
 * one key.
 */
#include "agent_proto/types/skip_policy.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "support/sources.hpp"

namespace agent_proto {
namespace {

using test_support::expect_refused;
using test_support::expect_written_and_read_as_text;
using test_support::Source;

TEST(SkipPolicyTest, WrittenAndReadAsItsTexts) {
  expect_written_and_read_as_text<SkipPolicy>({
      {SkipPolicy::skip_downstream, "skip_downstream"},
      {SkipPolicy::skip_optional, "skip_optional"},
      {SkipPolicy::use_default, "use_default"},
  });
}

// Two keys are refused even though each one names a valid policy.
TEST(SkipPolicyTest, RefusesOtherCaseAndHyphens) {
  expect_refused<SkipPolicy>({
      {"Capitalised", Source::value, R"("Skip_Downstream")",
       "unknown variant `Skip_Downstream`, expected one of `skip_downstream`, `skip_optional`, `use_default`"},
      {"Hyphen", Source::value, R"("skip-optional")",
       "unknown variant `skip-optional`, expected one of `skip_downstream`, `skip_optional`, `use_default`"},
      {"Integer", Source::value, "0", "invalid type: integer `0`, expected string or map"},
      {"TwoKeys", Source::value, R"({"use_default":null,"skip_optional":null})",
       "invalid value: map, expected map with a single key"},
  });
}

}  // namespace
}  // namespace agent_proto
