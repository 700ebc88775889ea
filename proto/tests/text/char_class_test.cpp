/*
 * Checks three text routines against Unicode properties: the white space test, the printable test
 * and white space trimming of UTF-8 text. Each test builds a table of named cases and wraps each
 * check in SCOPED_TRACE, so a failure names its case.
 */
#include "agent_proto/text/char_class.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_proto::text {
namespace {

// The list fixes the expected set. The loop proves that no other code point answers true, and the
// checks after it prove that every listed one does. Together they show the set is exactly these
// 25.
TEST(CharClassTest, WhiteSpaceIsExactlyTheTwentyFiveCodePoints) {
  const std::vector<char32_t> white = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                       0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                       0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  ASSERT_EQ(white.size(), 25U);
  std::size_t found = 0;
  // char32_t holds 0x110000, so the loop stops after U+10FFFF without wrapping. It visits every
  // scalar value and every surrogate.
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (is_white_space(c)) ++found;
  }
  EXPECT_EQ(found, white.size());
  for (const char32_t c : white) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_TRUE(is_white_space(c));
  }
  // Space-like code points without the property.
  for (const unsigned c : {0x00U, 0x1CU, 0x1FU, 0x180EU, 0x200BU, 0x200CU, 0x2060U, 0xFEFFU}) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(is_white_space(static_cast<char32_t>(c)));
  }
}

// Space counts as printable, but every other white space code point in the table does not.
// Combining marks and emoji count as printable, while surrogates, private use, noncharacters and
// unassigned code points do not.
TEST(CharClassTest, PrintableLeavesOutControlsFormatsSeparatorsAndUnassigned) {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_printable(c.c), c.printable);
  }
}

// Trimming stops at the first byte that is not a whole white space character. In " \xff a \xc2"
// only the leading space goes: \xff blocks the front, and the lone lead byte \xc2 at the end is
// kept. Characters such as U+200B and U+FEFF have no White_Space property, so they stay at either
// end.
TEST(CharClassTest, TrimsWhiteSpaceFromBothEndsOnly) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view trimmed;
  };
  const std::vector<Case> cases = {
      {"Nothing", "a.b", "a.b"},
      {"AsciiBlanks", " \t\r\n\v\fa.b \t", "a.b"},
      {"UnicodeBlanks", "\u0085\u00A0\u1680\u2000\u200A\u202F\u205F\u3000a b\u2028\u2029", "a b"},
      {"InsideKept", "  a \u3000 b  ", "a \u3000 b"},
      {"OnlyWhiteSpace", " \u3000\t", ""},
      {"Empty", "", ""},
      {"ZeroWidthSpaceIsNotTrimmed", "\u200Ba\u200B", "\u200Ba\u200B"},
      {"ByteOrderMarkIsNotTrimmed", "\uFEFF a", "\uFEFF a"},
      {"MultiByteLetterAtEnd", " \u00E9", "\u00E9"},
      {"InvalidUtf8Stops", " \xff a \xc2", "\xff a \xc2"},
      {"TruncatedSequenceAtEnd", "a\xe3\x80", "a\xe3\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace agent_proto::text
