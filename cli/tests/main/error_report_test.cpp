/*
 * Tests format_error_report against exact expected text for CommandError values that carry zero,
 * one or several causes. with_causes builds each error by chaining with_cause in list order, so
 * the first cause listed is numbered 0. The tests cover the layout of the cause section, escaping
 * of control characters and right-aligned cause numbers.
 */
#include "agent_cli/error_report.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quelmo {
namespace {

using agent_cli::CommandError;

struct Case {
  std::string name;
  CommandError error;
  std::string report;
};

// with_cause is called on an rvalue and its result is moved back into error, so each call adds one
// cause to the same chain.
CommandError with_causes(std::string message, const std::vector<std::string>& causes) {
  CommandError error(std::move(message));
  for (const auto& cause : causes) error = std::move(error).with_cause(cause);
  return error;
}

// A lone cause is printed without a number, and two or more are numbered from 0. The extra lines
// of a multi-line cause are indented to line up under the text after the number, and blank lines
// keep that indent. A multi-line message is printed as written, with no indent.
TEST(ErrorReportTest, RendersTheMessageAndItsCausesByteForByte) {
  const std::vector<Case> cases = {
      {"NoCause", CommandError("database is locked"), "Error: database is locked\n"},
      {"OneCause", with_causes("cannot open store", {"connection refused"}),
       "Error: cannot open store\n\nCaused by:\n    connection refused\n"},
      {"TwoCauses", with_causes("cannot open store", {"migration 3 failed", "disk full"}),
       "Error: cannot open store\n\nCaused by:\n    0: migration 3 failed\n    1: disk full\n"},
      {"MultiLineCauseUnderANumber", with_causes("run failed", {"node a failed:\nline two\n\nline four", "timeout"}),
       "Error: run failed\n\nCaused by:\n    0: node a failed:\n       line two\n       \n       line four\n"
       "    1: timeout\n"},
      {"MultiLineSingleCause", with_causes("run failed", {"first\nsecond"}),
       "Error: run failed\n\nCaused by:\n    first\n    second\n"},
      {"MultiLineMessageAsWritten", CommandError("line one\nline two"), "Error: line one\nline two\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_error_report(c.error), c.report);
  }
}

// Every control character except the line feed appears as a backslash-u escape with four hex
// digits. This includes ESC, BEL, CR, tab and the two-byte UTF-8 character shown as 009b.
TEST(ErrorReportTest, ControlCharactersOtherThanTheLineFeedAreShownEscaped) {
  const std::vector<Case> cases = {
      {"Message", CommandError("[ToolExecutionError] Script 'x' exited: \x1b[31mred\a\nnext\r"),
       "Error: [ToolExecutionError] Script 'x' exited: \\u001b[31mred\\u0007\nnext\\u000d\n"},
      {"Causes", with_causes("top", {"a\x1b]0;title\a", "b\xc2\x9b\nc\t"}),
       "Error: top\n\nCaused by:\n    0: a\\u001b]0;title\\u0007\n    1: b\\u009b\n       c\\u0009\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_error_report(c.error), c.report);
  }
}

// Numbers are padded to the widest one: with eleven causes, "9:" gets one extra leading space so
// that it lines up with "10:".
TEST(ErrorReportTest, NumbersElevenCausesRightAligned) {
  std::vector<std::string> causes;
  for (int i = 0; i < 11; ++i) causes.push_back("c" + std::to_string(i));
  const auto report = format_error_report(with_causes("top", causes));
  EXPECT_NE(report.find("\n    9: c9\n   10: c10\n"), std::string::npos) << report;
}

}  // namespace
}  // namespace quelmo
