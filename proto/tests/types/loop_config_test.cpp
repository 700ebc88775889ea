/*
 * Tests LoopConfig reading from an object, or from a three- or four-element array. A missing
 * on_max defaults to accept_last and is always written back. on_max accepts a string or a one-key
 * object with null. Refusals check the exact messages for the between pair, the u32 range, missing
 * and repeated fields, and array lengths.
 */
#include "agent_proto/types/loop_config.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/cases.hpp"
#include "support/sources.hpp"

namespace agent_proto {

[[maybe_unused]] static void PrintTo(const LoopConfig& loop, std::ostream* os) { *os << encoding::to_text(loop); }

namespace {

using test_support::expect_read;
using test_support::expect_refused;
using test_support::expect_written_and_read_as_text;
using test_support::Source;

// Only max_iterations and on_max vary. The accept_last default matches what the reader produces
// when on_max is absent, as the WithoutOnMax case shows.
LoopConfig loop(std::uint32_t max, OnMaxIterations on_max = OnMaxIterations::accept_last) {
  return LoopConfig{{"draft", "review"}, "review.approved == true", max, on_max};
}

// A missing on_max reads as accept_last, yet the written form always includes "on_max".
// {"return_all":null} is accepted as a one-key object. max_iterations spans 0 to 4294967295. The
// fourth array element is optional.
TEST(LoopConfigTest, ReadsAndWritesOnMaxAlways) {
  expect_read<LoopConfig>({
      {"WithoutOnMax", Source::value,
       R"({"between":["draft","review"],"condition":"review.approved == true","max_iterations":5})", loop(5),
       R"({"between":["draft","review"],"condition":"review.approved == true","max_iterations":5,)"
       R"("on_max":"accept_last"})"},
      {"OnMaxFail", Source::text,
       R"({"on_max":"fail","max_iterations":0,"condition":"review.approved == true","between":["draft","review"]})",
       loop(0, OnMaxIterations::fail)},
      {"OnMaxOneKeyObject", Source::value,
       R"({"between":["draft","review"],"condition":"review.approved == true","max_iterations":2,)"
       R"("on_max":{"return_all":null}})",
       loop(2, OnMaxIterations::return_all)},
      {"ArrayOfThree", Source::value, R"([["draft","review"],"review.approved == true",4294967295])",
       loop(4294967295U)},
      {"ArrayOfFour", Source::value, R"([["draft","review"],"review.approved == true",1,"return_all"])",
       loop(1, OnMaxIterations::return_all)},
  });
}

TEST(LoopConfigTest, RefusesWithExactTexts) {
  // A null on_max is refused, not defaulted. between must be an array of exactly two, and a string
  // is a type error. Missing fields are reported in order: between, condition, max_iterations. In
  // DuplicateInText the repeat is caught at column 28, the closing quote of the second key, before
  // the missing between is reported. The array-length message counts all four fields.
  expect_refused<LoopConfig>({
      {"OnMaxNull", Source::value, R"({"between":["a","b"],"condition":"c","max_iterations":5,"on_max":null})",
       "invalid type: null, expected string or map"},
      {"OnMaxUnknown", Source::value, R"({"between":["a","b"],"condition":"c","max_iterations":5,"on_max":"stop"})",
       "unknown variant `stop`, expected one of `accept_last`, `fail`, `return_all`"},
      {"OnMaxOtherCase", Source::value, R"({"between":["a","b"],"condition":"c","max_iterations":5,"on_max":"Fail"})",
       "unknown variant `Fail`, expected one of `accept_last`, `fail`, `return_all`"},
      {"BetweenOfOne", Source::value, R"({"between":["a"],"condition":"c","max_iterations":5})",
       "invalid length 1, expected a tuple of size 2"},
      {"BetweenOfThree", Source::value, R"({"between":["a","b","c"],"condition":"c","max_iterations":5})",
       "invalid length 3, expected fewer elements in array"},
      {"BetweenText", Source::value, R"({"between":"a","condition":"c","max_iterations":5})",
       R"(invalid type: string "a", expected a tuple of size 2)"},
      {"MaxIterationsTooLarge", Source::value, R"({"between":["a","b"],"condition":"c","max_iterations":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"MaxIterationsNegative", Source::value, R"({"between":["a","b"],"condition":"c","max_iterations":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"MissingBetweenFirst", Source::value, R"({"max_iterations":1})", "missing field `between`"},
      {"MissingCondition", Source::value, R"({"between":["a","b"]})", "missing field `condition`"},
      {"MissingMax", Source::value, R"({"between":["a","b"],"condition":"c"})", "missing field `max_iterations`"},
      {"DuplicateInText", Source::text, R"({"condition":"c","condition":"d"})",
       "duplicate field `condition` at line 1 column 28"},
      {"ArrayOfTwo", Source::value, R"([["a","b"],"c"])",
       "invalid length 2, expected struct LoopConfig with 4 elements"},
      {"ArrayOfFive", Source::value, R"([["a","b"],"c",1,"fail",0])",
       "invalid length 5, expected fewer elements in array"},
      {"Number", Source::value, "1", "invalid type: integer `1`, expected struct LoopConfig"},
  });
}

// The texts use underscores and must match case exactly. The refusals above show that "Fail" is
// rejected.
TEST(LoopConfigTest, OnMaxIterationsTexts) {
  expect_written_and_read_as_text<OnMaxIterations>({
      {OnMaxIterations::accept_last, "accept_last"},
      {OnMaxIterations::fail, "fail"},
      {OnMaxIterations::return_all, "return_all"},
  });
}

}  // namespace
}  // namespace agent_proto
