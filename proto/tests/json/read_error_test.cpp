/*
 * Tests quote_debug, the quoting used inside read-error messages, and checks that
 * ReadError::invalid_type builds its text with the same quoting.
 */
#include "agent_proto/json/read_error.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_proto::json {
namespace {

TEST(ReadErrorTest, QuotesTextsForDiagnostics) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view quoted;
  };
  const std::vector<Case> cases = {
      {"Plain", "worker", R"("worker")"},
      {"Empty", "", R"("")"},
      {"ShortEscapes", std::string("\"\\\t\r\n\0", 6), R"("\"\\\t\r\n\0")"},
      {"OtherControls", "\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"NonPrintableOutsideAscii", "\u0085\u00A0\u200B\u2028\uFEFF\uE000\u0378", R"("\u{85}\u{a0}\u{200b}\u{2028}\u{feff}\u{e000}\u{378}")"},
      {"PrintableOutsideAsciiKept", "caf\u00E9 \u65E5 \U0001F600", "\"caf\u00E9 \u65E5 \U0001F600\""},
      {"InvalidUtf8ByValue", "a\xff\xe3\x80", R"("a\xff\xe3\x80")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote_debug(c.text), c.quoted);
  }
}

TEST(ReadErrorTest, DescribesFoundStringsWithTheSameQuoting) {
  // The text reads "invalid type", then the found kind with its quoted value, then "expected" and
  // the wanted type name.
  const ReadError error = ReadError::invalid_type(Unexpected::of_string("a\u00A0b"), "u32");
  EXPECT_EQ(error.text(), R"(invalid type: string "a\u{a0}b", expected u32)");
}

}  // namespace
}  // namespace agent_proto::json
