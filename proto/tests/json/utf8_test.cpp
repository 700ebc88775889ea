/*
 * Checks the UTF-8 helpers against fixed byte strings. is_valid_utf8 must accept sequences of one
 * to four bytes and refuse stray continuation bytes, truncation, overlong forms, surrogates,
 * values above the top code point and bad lead bytes. utf8_sequence_length must give a sequence's
 * byte count from its lead byte.
 */
#include "agent_proto/json/utf8.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_proto::json {
namespace {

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
    // All cases share one assertion, so the trace labels a failure with its case name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

TEST(Utf8Test, SequenceLengthCountsFromTheLeadByte) {
  const std::string text = "a\xC3\xA9\xE2\x86\x92\xF0\x9F\x98\x80";
  EXPECT_EQ(utf8_sequence_length(text, 1), 2u);
  EXPECT_EQ(utf8_sequence_length(text, 3), 3u);
  EXPECT_EQ(utf8_sequence_length(text, 6), 4u);
  // Offset 2 is the continuation byte inside the two-byte sequence that starts at offset 1, so the
  // result is 0 rather than a count.
  EXPECT_EQ(utf8_sequence_length(text, 2), 0u);
}

}  // namespace
}  // namespace agent_proto::json
