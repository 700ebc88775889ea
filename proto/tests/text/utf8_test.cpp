/*
 * Checks the UTF-8 helpers. append_utf8 encodes a code point. utf8_sequence_length measures the
 * well-formed sequence at an offset, or gives 0 if there is none. decode_utf8 reads a code point
 * once its length is known. is_valid_utf8 judges a whole text, and to_utf8_lossy repairs bad bytes
 * with U+FFFD.
 */
#include "agent_proto/text/utf8.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_proto::text {
namespace {

// The cases sit at the edges of every encoded length: 0x7F/0x80 for one to two bytes, 0x7FF/0x800
// for two to three, 0xFFFF/0x10000 for three to four, and 0x10FFFF as the last.
TEST(Utf8Test, WritesAndReadsBackEveryLength) {
  struct Case {
    char32_t code_point;
    std::string_view bytes;
  };
  const std::vector<Case> cases = {
      {0x00, std::string_view("\0", 1)},
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x3000, "\xE3\x80\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.code_point));
    std::string out;
    append_utf8(out, c.code_point);
    EXPECT_EQ(out, c.bytes);
    // The bytes are wrapped between "x" and "y" and read at offset 1. This shows that length and
    // decoding honour the start offset and stop at the sequence end instead of taking the
    // following "y".
    const std::string text = "x" + out + "y";
    // ASSERT stops the case here, because decode_utf8 is given this length and would read the
    // wrong span if it differed.
    ASSERT_EQ(utf8_sequence_length(text, 1), c.bytes.size());
    EXPECT_EQ(decode_utf8(text, 1, c.bytes.size()), c.code_point);
  }
}

// A length of 0 means no well-formed sequence starts at the offset. Overlong forms, surrogates,
// values above U+10FFFF, lead bytes F5 and above, truncation, and a non-continuation byte such as
// 0x41 inside a sequence all give 0.
TEST(Utf8Test, FindsNoSequenceInMalformedBytes) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
  };
  const std::vector<Case> cases = {
      {"ContinuationByte", "\x80"},
      {"OverlongTwoBytes", "\xC0\xA0"},
      {"OverlongC1", "\xC1\xBF"},
      {"OverlongThreeBytes", "\xE0\x9F\xBF"},
      {"Surrogate", "\xED\xA0\x80"},
      {"OverlongFourBytes", "\xF0\x8F\xBF\xBF"},
      {"BeyondUnicode", "\xF4\x90\x80\x80"},
      {"LeadF5", "\xF5\x80\x80\x80"},
      {"TruncatedTwo", "\xC3"},
      {"TruncatedThree", "\xE3\x80"},
      {"TruncatedFour", "\xF0\x9F\x98"},
      {"BrokenContinuation", "\xE3\x80\x41"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_sequence_length(c.bytes, 0), 0u);
  }
}

TEST(Utf8Test, TellsWellFormedTextFromMalformed) {
  struct Case {
    std::string_view name;
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"Empty", "", true},
      {"Ascii", "plain text", true},
      {"TwoBytes", "caf\xC3\xA9", true},
      {"ThreeBytes", "\xE2\x86\x92", true},
      {"FourBytes", "\xF0\x9F\x98\x80", true},
      {"HighestCodePoint", "\xF4\x8F\xBF\xBF", true},
      {"LoneContinuation", "a\x80", false},
      {"TruncatedAtEnd", "\xE2\x86", false},
      {"OverlongTwoBytes", "\xC0\xAF", false},
      {"OverlongThreeBytes", "\xE0\x80\xAF", false},
      {"Surrogate", "\xED\xA0\x80", false},
      {"AboveHighestCodePoint", "\xF4\x90\x80\x80", false},
      {"InvalidLeadByte", "\xFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

// One U+FFFD replaces each maximal prefix that could still begin a valid sequence. E2 86 is such a
// prefix, so it becomes one replacement. C0 can never start a sequence, so C0 AF gives two. ED may
// not be followed by A0, so ED A0 80 gives three.
TEST(Utf8Test, ReplacesEachMaximalIllFormedPartOnce) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string text;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"Empty", "", ""},
      {"WellFormedUnchanged", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"LoneContinuation", "a\x80z", "a" + fffd + "z"},
      {"TwoContinuations", "\x80\x80", fffd + fffd},
      {"TruncatedThreeByteIsOne", "\xE2\x86z", fffd + "z"},
      {"TruncatedFourByteAtEnd", "x\xF0\x9F\x98", "x" + fffd},
      {"OverlongIsTwo", "\xC0\xAF", fffd + fffd},
      {"SurrogateIsThree", "\xED\xA0\x80", fffd + fffd + fffd},
      {"InvalidLeadByte", "\xFF/bin", fffd + "/bin"},
      {"LeadByteThenAscii", "\xC3(", fffd + "("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_utf8_lossy(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace agent_proto::text
