/*
 * Checks three enumerations that are written as their exact lower-case texts and read back only
 * from those texts. Refusals list the allowed texts in declaration order.
 */
#include "agent_proto/types/classification.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "support/sources.hpp"

namespace agent_proto {
namespace {

using test_support::expect_refused;
using test_support::expect_written_and_read_as_text;
using test_support::Source;

// Each pair gives a value and its text. The helper checks both directions, writing the value to
// the text and reading the text back to the value.
TEST(ClassificationTest, WrittenAndReadAsTheirTexts) {
  expect_written_and_read_as_text<CostClass>({
      {CostClass::free, "free"},
      {CostClass::cheap, "cheap"},
      {CostClass::moderate, "moderate"},
      {CostClass::expensive, "expensive"},
  });
  expect_written_and_read_as_text<LatencyClass>({
      {LatencyClass::instant, "instant"},
      {LatencyClass::seconds, "seconds"},
      {LatencyClass::minutes, "minutes"},
      {LatencyClass::hours, "hours"},
  });
  expect_written_and_read_as_text<IdempotencyPosture>({
      {IdempotencyPosture::idempotent, "idempotent"},
      {IdempotencyPosture::external_side_effect, "external_side_effect"},
  });
}

// Matching is exact: case, hyphens and trailing blanks are not forgiven. The null and object
// errors show that a one-key object is also accepted as a form. An empty object is refused, and so
// is a key with a non-null value such as 1.
TEST(ClassificationTest, RefusesTextsThatAreNotExactlyListed) {
  expect_refused<CostClass>({
      {"Unknown", Source::value, R"("pricey")",
       "unknown variant `pricey`, expected one of `free`, `cheap`, `moderate`, `expensive`"},
      {"Null", Source::value, "null", "invalid type: null, expected string or map"},
  });
  expect_refused<LatencyClass>({
      {"OtherCase", Source::value, R"("Hours")",
       "unknown variant `Hours`, expected one of `instant`, `seconds`, `minutes`, `hours`"},
      {"Null", Source::value, "null", "invalid type: null, expected string or map"},
      {"EmptyObject", Source::value, "{}", "invalid value: map, expected map with a single key"},
      {"OneKeyNotNull", Source::value, R"({"hours":1})", "invalid type: integer `1`, expected unit"},
  });
  expect_refused<IdempotencyPosture>({
      {"Hyphen", Source::value, R"("external-side-effect")",
       "unknown variant `external-side-effect`, expected `idempotent` or `external_side_effect`"},
      {"TrailingBlank", Source::value, R"("idempotent ")",
       "unknown variant `idempotent `, expected `idempotent` or `external_side_effect`"},
  });
}

}  // namespace
}  // namespace agent_proto
