/*
 * Checks how decode_body_text turns response bytes into UTF-8 text, using a table of byte inputs,
 * each paired with a content type and the text expected.
 */
#include "http/body_text.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_providers::http {
namespace {

using namespace std::string_literals;

// Returns `text` joined `times` times; a count of zero or less gives an empty string.
std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out.append(text);
  return out;
}

TEST(BodyTextTest, DecodesByMarkAndCharset) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string_view content_type;
    std::string text;
  };
  // A byte-order mark picks the encoding and is stripped, even when a charset is declared.
  // Otherwise the charset parameter decides; it matches whatever its case, and may be quoted or
  // follow other parameters. An unknown charset falls back to UTF-8. Invalid, cut-off or unpaired
  // sequences become a replacement character, not an error.
  const std::vector<Case> cases = {
      {"PlainUtf8", "caf\xC3\xA9", "application/json", "caf\xC3\xA9"},
      {"NoContentType", "abc", "", "abc"},
      {"Utf8MarkRemoved", "\xEF\xBB\xBF{}", "application/json", "{}"},
      {"Utf16LittleEndianMark", "\xFF\xFE{\0}\0"s, "application/json", "{}"},
      {"Utf16BigEndianMark", "\xFE\xFF\0{\0}"s, "application/json", "{}"},
      {"MarkBeatsCharset", "\xEF\xBB\xBF\xC3\xA9", "text/plain; charset=iso-8859-1", "\xC3\xA9"},
      {"Latin1Charset", "caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"QuotedCharset", "caf\xE9", "text/plain; charset=\"latin1\"", "caf\xC3\xA9"},
      {"CharsetAfterOtherParameter", "caf\xE9", "text/plain; format=flowed;charset=windows-1252", "caf\xC3\xA9"},
      {"UnknownCharsetMeansUtf8", "caf\xC3\xA9", "text/plain; charset=no-such-encoding", "caf\xC3\xA9"},
      {"MalformedUtf8Replaced",
       "a\xFF"
       "b",
       "application/json",
       "a\xEF\xBF\xBD"
       "b"},
      {"TruncatedSequenceReplaced", "a\xE2\x82", "application/json", "a\xEF\xBF\xBD"},
      {"Utf16UnpairedSurrogateReplaced", "\xFF\xFE\x00\xD8"s, "", "\xEF\xBF\xBD"},
      // A window on U+10000 makes each following byte a four-byte character.
      {"TextLongerThanThreeBytesPerByte", "\x0B\x00\x00"s + std::string(200, '\x80'), "text/plain; charset=SCSU",
       repeated("\xF0\x90\x80\x80", 200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_body_text(c.bytes, c.content_type), c.text);
  }
}

}  // namespace
}  // namespace agent_providers::http
