/*
 * Checks TimestampCodec on two read paths, a parsed value and text, chosen by Source through
 * read_from. Timestamps with any RFC 3339 offset are accepted, and the default writers give UTC
 * with `Z`. Failures carry the reader's messages, with a position added on the text path. The last
 * test instantiates the codec with other fraction and UTC-mark options and calls its static
 * members directly.
 */
#include "agent_proto/encoding/timestamp_codec.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_writer.hpp"
#include "support/timestamps.hpp"
#include "support/sources.hpp"

namespace agent_proto::encoding {
namespace {

using test_support::Source;
using test_support::read_from;
using test_support::at;
using time::Timestamp;

// Each case is read both ways and written both ways, so the two writers must agree. Fractions are
// written in groups of three digits, as few as needed: `.120` stays three digits, `.000120` six,
// and an all-zero fraction disappears. Digits past the ninth are dropped. The last case moves
// 09:15:02 at -00:30 forward half an hour to 09:45:02Z.
TEST(TimestampCodecTest, ReadsAnyOffsetAndWritesUtcWithTheFewestFractionDigits) {
  struct Case {
    std::string_view input;
    std::string_view written;
  };
  const std::vector<Case> cases = {
      {"\"2025-03-01T09:15:02Z\"", "\"2025-03-01T09:15:02Z\""},
      {"\"2025-03-01T11:15:02+02:00\"", "\"2025-03-01T09:15:02Z\""},
      {"\"2025-03-01T09:15:02.120Z\"", "\"2025-03-01T09:15:02.120Z\""},
      {"\"2025-03-01T09:15:02.000120Z\"", "\"2025-03-01T09:15:02.000120Z\""},
      {"\"2025-03-01T09:15:02.000000120Z\"", "\"2025-03-01T09:15:02.000000120Z\""},
      {"\"2025-03-01T09:15:02.000Z\"", "\"2025-03-01T09:15:02Z\""},
      {"\"2025-03-01T09:15:02.1234567891-00:30\"", "\"2025-03-01T09:45:02.123456789Z\""},
  };
  for (const auto& c : cases) {
    for (const Source source : {Source::value, Source::text}) {
      SCOPED_TRACE(std::string(c.input) + (source == Source::text ? " from text" : " from a value"));
      auto t = read_from<Timestamp>(source, c.input);
      ASSERT_TRUE(t.has_value()) << t.error().text();
      EXPECT_EQ(to_text(*t), c.written);
      EXPECT_EQ(json::dump(to_json(*t)), c.written);
    }
  }
}

// Non-string values fail as the wrong type. Strings that parse badly get the parser's own message,
// and a day that does not exist, 30 February, is reported as out of range.
TEST(TimestampCodecTest, RefusesOtherValuesWithTheReadersMessages) {
  struct Case {
    std::string_view input;
    std::string_view from_value;
    std::string_view from_text;
  };
  const std::vector<Case> cases = {
      {"12", "invalid type: integer `12`, expected an RFC 3339 formatted date and time string",
       "invalid type: integer `12`, expected an RFC 3339 formatted date and time string at line 1 column 2"},
      {"null", "invalid type: null, expected an RFC 3339 formatted date and time string",
       "invalid type: null, expected an RFC 3339 formatted date and time string at line 1 column 4"},
      {"{}", "invalid type: map, expected an RFC 3339 formatted date and time string",
       "invalid type: map, expected an RFC 3339 formatted date and time string at line 1 column 0"},
      {"\"2025-03-01\"", "premature end of input", "premature end of input at line 1 column 12"},
      {"\"2025-03-01T09:15:02\"", "premature end of input", "premature end of input at line 1 column 21"},
      {"\"yesterday\"", "input contains invalid characters", "input contains invalid characters at line 1 column 11"},
      {"\"2025-02-30T00:00:00Z\"", "input is out of range", "input is out of range at line 1 column 22"},
      {"\"2025-03-01T09:15:02Zx\"", "trailing input", "trailing input at line 1 column 23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto from_value = read_from<Timestamp>(Source::value, c.input);
    ASSERT_FALSE(from_value.has_value());
    EXPECT_EQ(from_value.error().text(), c.from_value);
    auto from_text = read_from<Timestamp>(Source::text, c.input);
    ASSERT_FALSE(from_text.has_value());
    EXPECT_EQ(from_text.error().text(), c.from_text);
  }
}

// Millis writes exactly three fraction digits and `+00:00` in place of `Z`, even for a whole
// second.
TEST(TimestampCodecTest, OtherShapesAreChosenPerField) {
  using Millis = TimestampCodec<time::Fraction::milliseconds, time::UtcMark::plus_zero>;
  const Timestamp t = at("2025-03-01T09:15:02Z");
  EXPECT_EQ(json::dump(Millis::to_json(t)), "\"2025-03-01T09:15:02.000+00:00\"");
  std::string out;
  json::TextWriter writer(out);
  // 1500 microseconds past the second is written as `.001`, so the extra half millisecond is cut
  // off rather than rounded up.
  Millis::write(t + std::chrono::microseconds(1500), writer);
  EXPECT_EQ(out, "\"2025-03-01T09:15:02.001+00:00\"");
}

}  // namespace
}  // namespace agent_proto::encoding
