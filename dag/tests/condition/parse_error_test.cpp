/*
 * Checks the helpers that build parser refusals. parse_error makes a BindingParseError that
 * carries only the message, the message functions fill fixed templates with the given text or
 * count, and exceeds_nesting draws the depth bound. The templates are compared word for word, and
 * the parser tests expect the same strings.
 */
#include "agent_dag/condition/parse_error.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_dag::condition {
namespace {

TEST(ParseErrorTest, IsABindingParseErrorCarryingTheMessageAlone) {
  const auto error = parse_error("operand is empty");
  EXPECT_EQ(error.code, agent_proto::FrameworkErrorCode::BindingParseError);
  EXPECT_EQ(error.message, "operand is empty");
  EXPECT_FALSE(error.details.has_value());
  EXPECT_FALSE(error.partial_output.has_value());
  EXPECT_FALSE(error.retryable);
}

TEST(ParseErrorTest, FillsEachMessageTemplate) {
  struct Case {
    std::string_view name;
    std::string message;
    std::string_view expected;
  };
  // Each message is built when the table is made, and the name only labels a failing case through
  // SCOPED_TRACE.
  const std::vector<Case> cases = {
      {"TwoArguments", message::expected_two_arguments(3), "expected exactly two arguments, got 3"},
      {"UnknownFunction", message::unknown_function("foo"),
       "unknown function `foo` (known: not, and, or, is_empty, len)"},
      {"UnknownOperandFunction", message::unknown_operand_function("not"),
       "unknown function `not` in operand position (only `len` is allowed here)"},
      {"InputPathSegment", message::invalid_input_path_segment(""), "invalid `$.` path segment ``"},
      {"InvalidOperand", message::invalid_operand("1a"), "invalid operand `1a`"},
      {"InvalidPathSegment", message::invalid_path_segment("-x", "a.-x"),
       "invalid path segment `-x` in operand `a.-x`"},
      {"TooDeep", message::too_deep(), "condition is nested more than 128 levels deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message, c.expected);
  }
}

TEST(ParseErrorTest, BoundsNestingAtTheJsonLimit) {
  // The bound is inclusive: 0 and 128 levels pass, and 129 is the first value that exceeds it.
  EXPECT_FALSE(exceeds_nesting(0));
  EXPECT_FALSE(exceeds_nesting(128));
  EXPECT_TRUE(exceeds_nesting(129));
}

}  // namespace
}  // namespace agent_dag::condition
