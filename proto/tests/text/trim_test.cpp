/*
 * Checks trim_whitespace from the trim header: it cuts Unicode White_Space characters from both
 * ends of a UTF-8 view and keeps everything between them.
 */
#include "agent_proto/text/trim.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_proto::text {
namespace {

// Code points without the property, such as U+200B, are kept. Bytes that are not UTF-8 stop the
// trim and stay: in " \xff " both spaces go and "\xff" remains. A truncated sequence at the end is
// kept too.
TEST(TrimWhitespaceTest, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"Empty", "", ""},
      {"Nothing", "room", "room"},
      {"AsciiSpaces", " \t\r\n room one \v\f", "room one"},
      {"InnerSpaceKept", "a  b", "a  b"},
      {"OnlySpaces", "   ", ""},
      {"NoBreakSpace", "\u00a0room\u00a0", "room"},
      {"NextLine", "\u0085room", "room"},
      {"IdeographicAndEmSpaces", "\u3000\u2003room\u2002", "room"},
      {"LineAndParagraphSeparators", "\u2028room\u2029", "room"},
      {"NarrowNoBreakAndMathSpace", "\u202froom\u205f", "room"},
      {"OghamSpaceMark", "\u1680room", "room"},
      {"ZeroWidthSpaceIsNotWhiteSpace", "\u200broom", "\u200broom"},
      {"OnlyUnicodeSpaces", "\u3000\u00a0 ", ""},
      {"MultiByteTextKept", " über ", "über"},
      {"NotUtf8KeptAsText", " \xff ", "\xff"},
      {"TruncatedSequenceAtEndKept", "a \xe3\x80", "a \xe3\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_whitespace(c.input), c.expected);
  }
}

}  // namespace
}  // namespace agent_proto::text
