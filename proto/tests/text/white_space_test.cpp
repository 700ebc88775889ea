/*
 * Checks the white space routines: is_white_space for one code point, the leading and trailing
 * byte-length functions, and trims of both ends or one end. It also checks that only whole,
 * well-formed UTF-8 characters with the White_Space property are ever removed. Texts are built
 * from code points through the file's utf8 helper, so each case uses real encodings.
 */
#include "agent_proto/text/white_space.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/text/utf8.hpp"

namespace agent_proto::text {
namespace {

// Encodes one code point through append_utf8, so tests can write cases by code point instead of by
// byte.
std::string utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

// The 25 code points with the White_Space property, shared by the counting test and the
// per-character trimming test.
const std::vector<char32_t> kWhiteSpace = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                           0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                           0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                           0x2029, 0x202F, 0x205F, 0x3000};

// Counting across all 0x110000 values, plus the true check on each listed code point, shows the
// property holds for exactly these and no others.
TEST(WhiteSpaceTest, KnowsExactlyTheTwentyFiveWhiteSpaceCodePoints) {
  std::size_t count = 0;
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (is_white_space(c)) ++count;
  }
  EXPECT_EQ(count, 25u);
  for (char32_t c : kWhiteSpace) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_TRUE(is_white_space(c));
  }
}

// Two copies on each side show that trimming removes runs of white space, not just one character.
// The one-sided trims leave the other end's two copies in place.
TEST(WhiteSpaceTest, TrimsEveryWhiteSpaceCharacterAtBothEnds) {
  for (char32_t c : kWhiteSpace) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    const std::string w = utf8(c);
    const std::string text = w + w + "a b" + w + w;
    EXPECT_EQ(leading_white_space_length(text), w.size());
    EXPECT_EQ(trailing_white_space_length(text), w.size());
    EXPECT_EQ(trim_white_space(text), "a b");
    EXPECT_EQ(trim_white_space_start(text), "a b" + w + w);
    EXPECT_EQ(trim_white_space_end(text), w + w + "a b");
  }
}

// Overlong encodings of a space or no-break space decode to white space values but are malformed,
// so they are kept. The truncated E2 80 and a lone continuation byte are kept too, since only a
// whole valid character can be cut.
TEST(WhiteSpaceTest, KeepsCharactersWithoutTheProperty) {
  struct Case {
    std::string_view name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"ZeroWidthSpace", utf8(0x200B)},
      {"ByteOrderMark", utf8(0xFEFF)},
      {"MongolianVowelSeparator", utf8(0x180E)},
      {"InvertedExclamationMark", utf8(0xA1)},
      {"Nul", std::string(1, '\0')},
      {"OverlongSpace", "\xC0\xA0"},
      {"OverlongNoBreakSpace", "\xE0\x82\xA0"},
      {"TruncatedEnSpace", "\xE2\x80"},
      {"LoneContinuationByte", "\x80"},
      {"FourByteCharacter", utf8(0x1F600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(leading_white_space_length(c.text), 0u);
    EXPECT_EQ(trailing_white_space_length(c.text), 0u);
    EXPECT_EQ(trim_white_space(c.text), c.text);
  }
}

// An empty text, or one made only of white space, trims to empty. Mixed ASCII and multi-byte white
// space behaves the same.
TEST(WhiteSpaceTest, TrimsTextsOfWhiteSpaceOnlyToEmpty) {
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_EQ(trim_white_space(" \t\n"), "");
  EXPECT_EQ(trim_white_space(utf8(0x3000) + " " + utf8(0x85)), "");
}

TEST(WhiteSpaceTest, NeverCutsACharacterThatEndsLikeWhiteSpace) {
  // U+0100 is C4 80 and U+2000 is E2 80 80: a suffix of bytes is white space only when it is a
  // whole character.
  const std::string text = "x" + utf8(0x0100);
  EXPECT_EQ(trim_white_space(text), text);
  // Two continuation bytes at the end look like the tail of E2 80 80. They have no lead byte,
  // though, so the backward scan must leave them.
  const std::string lone_tail = "x\x80\x80";
  EXPECT_EQ(trim_white_space(lone_tail), lone_tail);
}

// The same table as the trim header's test, run through trim_white_space, so both routines are
// held to identical results.
TEST(WhiteSpaceTest, TrimsMixedTextsAsTheirCallersSeeThem) {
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
    EXPECT_EQ(trim_white_space(c.input), c.expected);
  }
}

}  // namespace
}  // namespace agent_proto::text
