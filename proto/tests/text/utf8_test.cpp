#include "agent_proto/text/utf8.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_proto::text {
namespace {

struct Case {
  std::string_view name;
  std::string input;
  std::optional<std::size_t> first_invalid;
};

TEST(Utf8Test, FindsTheFirstInvalidByte) {
  const std::vector<Case> cases = {
      {"Empty", "", std::nullopt},
      {"Ascii", "plain text\n", std::nullopt},
      {"TwoThreeAndFourByteLetters", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
      {"HighestCodePoint", "\xF4\x8F\xBF\xBF", std::nullopt},
      {"LoneContinuationByte", "ab\x80", 2},
      {"OverlongTwoBytes", "\xC0\xAF", 0},
      {"OverlongThreeBytes", "x\xE0\x80\xAF", 1},
      {"OverlongFourBytes", "\xF0\x80\x80\xAF", 0},
      {"Surrogate", "ok\xED\xA0\x80", 2},
      {"AboveHighestCodePoint", "\xF4\x90\x80\x80", 0},
      {"TruncatedAtEnd", "\xC3\xA9\xE2\x82", 2},
      {"InvalidLeadByte", "\xFF", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_invalid_utf8(c.input), c.first_invalid);
  }
}

TEST(Utf8Test, SequenceLengthCountsTheWholeLetter) {
  const std::string text = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(utf8_sequence_length(text, 0), 2u);
  EXPECT_EQ(utf8_sequence_length(text, 2), 3u);
  EXPECT_EQ(utf8_sequence_length(text, 5), 4u);
  EXPECT_EQ(utf8_sequence_length(text, 1), 0u);
}

}  // namespace
}  // namespace agent_proto::text
