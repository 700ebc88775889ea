/*
 * Checks is_printable from the printable header against a table of named code points, one true or
 * false expectation each.
 */
#include "agent_proto/text/printable.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_proto::text {
namespace {

// Only ordinary space counts as printable among the white space cases. Tab, U+0085, U+00A0,
// U+2000, U+2028, U+2029 and U+3000 are all false, as are format characters such as the soft
// hyphen and byte order mark. Combining marks and emoji are true.
TEST(PrintableTest, LeavesOutControlsFormatsSeparatorsAndUnassigned) {
  struct Case {
    std::string_view name;
    char32_t c;
    bool printable;
  };
  const std::vector<Case> cases = {
      {"Letter", U'a', true},
      {"Space", U' ', true},
      {"Punctuation", U'"', true},
      {"AccentedLetter", 0xE9, true},
      {"Ideograph", 0x65E5, true},
      {"CombiningMark", 0x0301, true},
      {"Emoji", 0x1F600, true},
      {"Nul", 0x00, false},
      {"Tab", 0x09, false},
      {"Delete", 0x7F, false},
      {"NextLine", 0x85, false},
      {"NoBreakSpace", 0xA0, false},
      {"SoftHyphen", 0xAD, false},
      {"EnQuad", 0x2000, false},
      {"ZeroWidthSpace", 0x200B, false},
      {"LineSeparator", 0x2028, false},
      {"ParagraphSeparator", 0x2029, false},
      {"IdeographicSpace", 0x3000, false},
      {"Surrogate", 0xD800, false},
      {"PrivateUse", 0xE000, false},
      {"ByteOrderMark", 0xFEFF, false},
      {"Unassigned", 0x0378, false},
      {"Noncharacter", 0xFFFF, false},
      {"SupplementaryPrivateUse", 0x10FFFD, false},
  };
  // SCOPED_TRACE names the case, so a failure shows which code point was judged wrongly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_printable(c.c), c.printable);
  }
}

}  // namespace
}  // namespace agent_proto::text
