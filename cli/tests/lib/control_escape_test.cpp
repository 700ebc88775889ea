#include "agent_cli/control_escape.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent_cli {
namespace {

TEST(ControlEscapeTest, ShowsEveryControlCharacterAsAnEscapeAndKeepsTheRest) {
  struct Case {
    std::string name;
    std::string text;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"Plain", "ext-a v1.2", "ext-a v1.2"},
      {"Empty", "", ""},
      {"Escape", "\x1b[2Jgone", "\\u001b[2Jgone"},
      {"Bell", "ding\a", "ding\\u0007"},
      {"Nul", std::string("a\0b", 3), "a\\u0000b"},
      {"CarriageReturn", "done\rfake", "done\\u000dfake"},
      {"LineFeed", "name\nforged line", "name\\u000aforged line"},
      {"Tab", "a\tb", "a\\u0009b"},
      {"UnitSeparator", "\x1f", "\\u001f"},
      {"Delete", "x\x7fy", "x\\u007fy"},
      {"C1ControlSequenceIntroducer", "\xc2\x9b" "31m", "\\u009b31m"},
      {"C1FirstAndLast", "\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
      {"NextLine", "a\xc2\x85" "b", "a\\u0085b"},
      {"NoBreakSpaceIsNoControl", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
      {"NonAsciiLetters", "Stra\xc3\x9f" "e \xce\xb1\xce\xb2 \xe6\x97\xa5\xe6\x9c\xac",
       "Stra\xc3\x9f" "e \xce\xb1\xce\xb2 \xe6\x97\xa5\xe6\x9c\xac"},
      {"SymbolsAndEmoji", "\xe2\x96\xb6 \xe2\x9c\x93 \xf0\x9f\x98\x80", "\xe2\x96\xb6 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
      {"BackslashStaysAsItIs", "C:\\dir\\u001b", "C:\\dir\\u001b"},
      {"LoneContinuationByte", "a\x9b" "b", "a\xef\xbf\xbd" "b"},
      {"InvalidByte", "\xff", "\xef\xbf\xbd"},
      {"TruncatedSequenceThenEscape", "\xe2\x96\x1b", "\xef\xbf\xbd\\u001b"},
      {"OverlongEscape", "\xc0\x9b", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"Surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"TruncatedAtTheEnd", "ok\xf0\x9f\x98", "ok\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_controls(c.text), c.escaped);
  }
}

// Even with LineFeeds::kept, a '\r' before a line end is still escaped, and so are vertical tab,
// form feed and NEL. Only '\n' breaks a line.
TEST(ControlEscapeTest, KeepsLineFeedsWhenAskedAndStillEscapesEveryOtherControl) {
  EXPECT_EQ(escape_controls("graph TD\n  a\x1b --> b\r\n", LineFeeds::kept), "graph TD\n  a\\u001b --> b\\u000d\n");
  EXPECT_EQ(escape_controls("\n\n", LineFeeds::kept), "\n\n");
  EXPECT_EQ(escape_controls("\xc2\x85\x0b\x0c", LineFeeds::kept), "\\u0085\\u000b\\u000c");
}

// The line feed inside the text is escaped, and the only real line feed is the appended one. So
// each call adds exactly one line, even for empty text.
TEST(ControlEscapeTest, ALineOfALayoutEndsWithTheOnlyLineFeedItHolds) {
  std::string out = "Header:\n";
  append_escaped_line(out, "  - name\nforged\x1b[2J");
  append_escaped_line(out, "");
  EXPECT_EQ(out, "Header:\n  - name\\u000aforged\\u001b[2J\n\n");
}

}  // namespace
}  // namespace agent_cli
