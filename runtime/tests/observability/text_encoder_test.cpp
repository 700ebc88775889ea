/*
 * Tests encode_text, which writes metric family snapshots as text exposition lines. Each family
 * gets a HELP and a TYPE line, followed by one sample line per series, and a histogram series
 * expands into bucket, sum and count lines. A FamilySnapshot points to a MetricDesc holding the
 * name, help, kind and label names, and carries series made of label values and a SampleValue.
 * That value is unsigned, signed, double or HistogramValue. The result holds either the whole text
 * or an error message, and one invalid family anywhere fails the whole call.
 */
#include "agent_runtime/observability/text_encoder.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::observability {
namespace {

// Encodes one family of `desc` with `series`, expecting success.
std::string encode_one(const MetricDesc& desc, std::vector<SeriesSnapshot> series) {
  // The snapshot keeps only a pointer to desc, so desc must outlive the encode call; the reference
  // parameter ensures it here.
  const std::vector<FamilySnapshot> families = {FamilySnapshot{&desc, std::move(series)}};
  auto text = encode_text(families);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message);
  // On failure the message is printed and an empty string returned, so the caller's comparison
  // fails instead of the test crashing.
  return text.value_or("");
}

TEST(TextEncoderTest, WritesCountersAndGaugesWithAndWithoutLabels) {
  const MetricDesc counter{"requests_total", "Requests.", MetricKind::counter, {"method", "code"}};
  const MetricDesc gauge{"temperature", "Degrees.", MetricKind::gauge, {}};
  const std::vector<std::string> get_200 = {"GET", "200"};
  const std::vector<std::string> post_500 = {"POST", "500"};
  // Label values are written in the order of the label names, and a series whose value is 0 is
  // still written. The gauge with no labels is written without braces.
  const std::vector<FamilySnapshot> families = {
      FamilySnapshot{&counter, {{get_200, std::uint64_t{7}}, {post_500, std::uint64_t{0}}}},
      FamilySnapshot{&gauge, {{{}, std::int64_t{-3}}}},
  };
  auto text = encode_text(families);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "# HELP requests_total Requests.\n"
            "# TYPE requests_total counter\n"
            "requests_total{method=\"GET\",code=\"200\"} 7\n"
            "requests_total{method=\"POST\",code=\"500\"} 0\n"
            "# HELP temperature Degrees.\n"
            "# TYPE temperature gauge\n"
            "temperature -3\n");
}

TEST(TextEncoderTest, FamilyWithoutSeriesKeepsItsHeaderLines) {
  const MetricDesc desc{"idle_total", "Nothing yet.", MetricKind::counter, {"name"}};
  EXPECT_EQ(encode_one(desc, {}), "# HELP idle_total Nothing yet.\n# TYPE idle_total counter\n");
}

TEST(TextEncoderTest, NoFamiliesGiveEmptyText) {
  auto text = encode_text({});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "");
}

TEST(TextEncoderTest, EscapesHelpTexts) {
  struct Case {
    std::string_view name;
    std::string help;
    std::string_view written;
  };
  // Help text escapes only backslash and line feed. Quotes stay as they are, unlike in label
  // values.
  const std::vector<Case> cases = {
      {"Plain", "Calls of `llm.complete` (P52 / ADR-061).", "Calls of `llm.complete` (P52 / ADR-061)."},
      {"Backslash", "a\\b", "a\\\\b"},
      {"LineFeed", "one\ntwo", "one\\ntwo"},
      {"QuoteStays", "say \"hi\"", "say \"hi\""},
      {"NonAsciiStays", "caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MetricDesc desc{"m", c.help, MetricKind::gauge, {}};
    EXPECT_EQ(encode_one(desc, {}), "# HELP m " + std::string(c.written) + "\n# TYPE m gauge\n");
  }
}

TEST(TextEncoderTest, EscapesLabelValues) {
  struct Case {
    std::string_view name;
    std::string value;
    std::string_view written;
  };
  // Label values escape backslash, double quote and line feed, and leave tab, carriage return and
  // non-ASCII bytes alone. The two characters of EscapedLooking become three, so they cannot be
  // read back as a line feed.
  const std::vector<Case> cases = {
      {"Plain", "worker-1", "worker-1"},
      {"Empty", "", ""},
      {"Quote", "say \"hi\"", "say \\\"hi\\\""},
      {"Backslash", "C:\\dir", "C:\\\\dir"},
      {"LineFeed", "one\ntwo", "one\\ntwo"},
      {"EscapedLooking", "\\n", "\\\\n"},
      {"NonAsciiLetters", "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"},
      {"TabAndCarriageReturnStay", "a\tb\rc", "a\tb\rc"},
      {"Braces", "{x=\"y\"}", "{x=\\\"y\\\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MetricDesc desc{"m_total", "h", MetricKind::counter, {"l"}};
    const std::vector<std::string> values = {c.value};
    EXPECT_EQ(encode_one(desc, {{values, std::uint64_t{1}}}),
              "# HELP m_total h\n# TYPE m_total counter\nm_total{l=\"" + std::string(c.written) + "\"} 1\n");
  }
}

TEST(TextEncoderTest, WritesNumbersInTheirShortestForm) {
  struct Case {
    std::string_view name;
    SampleValue value;
    std::string_view written;
  };
  // Integers are written in full. Doubles use their shortest form, so 3.0 gives 3 and 0.1 gives
  // 0.1, with a signed two-digit exponent for very small or large values. Infinities become +Inf
  // and -Inf and NaN stays NaN, while negative zero keeps its sign.
  const std::vector<Case> cases = {
      {"UnsignedMax", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"SignedMin", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"Half", 0.5, "0.5"},
      {"WholeDouble", 3.0, "3"},
      {"Tenth", 0.1, "0.1"},
      {"Tiny", 1e-9, "1e-09"},
      {"Huge", 1e21, "1e+21"},
      {"NegativeZero", -0.0, "-0"},
      {"PositiveInfinity", std::numeric_limits<double>::infinity(), "+Inf"},
      {"NegativeInfinity", -std::numeric_limits<double>::infinity(), "-Inf"},
      {"NaN", std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MetricDesc desc{"v", "h", MetricKind::gauge, {}};
    EXPECT_EQ(encode_one(desc, {{{}, c.value}}), "# HELP v h\n# TYPE v gauge\nv " + std::string(c.written) + "\n");
  }
}

TEST(TextEncoderTest, WritesHistogramsWithCumulativeBuckets) {
  const double bounds[] = {0.005, 0.05, 0.5, 5.0, 60.0, 600.0};
  const MetricDesc desc{"lag_seconds", "Lag.", MetricKind::histogram, {"name"}};
  const std::vector<std::string> nightly = {"nightly"};
  // Six bounds need seven counts, the last for +Inf. The counts are written as given, so they must
  // already be cumulative. The bound 5.0 prints as 5, le follows the series' own labels, and the
  // count line repeats the +Inf bucket, 4.
  HistogramValue value{bounds, {1, 1, 1, 2, 2, 3, 4}, 666.5};
  EXPECT_EQ(encode_one(desc, {{nightly, value}}),
            "# HELP lag_seconds Lag.\n"
            "# TYPE lag_seconds histogram\n"
            "lag_seconds_bucket{name=\"nightly\",le=\"0.005\"} 1\n"
            "lag_seconds_bucket{name=\"nightly\",le=\"0.05\"} 1\n"
            "lag_seconds_bucket{name=\"nightly\",le=\"0.5\"} 1\n"
            "lag_seconds_bucket{name=\"nightly\",le=\"5\"} 2\n"
            "lag_seconds_bucket{name=\"nightly\",le=\"60\"} 2\n"
            "lag_seconds_bucket{name=\"nightly\",le=\"600\"} 3\n"
            "lag_seconds_bucket{name=\"nightly\",le=\"+Inf\"} 4\n"
            "lag_seconds_sum{name=\"nightly\"} 666.5\n"
            "lag_seconds_count{name=\"nightly\"} 4\n");
}

TEST(TextEncoderTest, WritesAHistogramWithoutLabels) {
  const double bounds[] = {1.0};
  const MetricDesc desc{"d_seconds", "D.", MetricKind::histogram, {}};
  // With no labels, the bucket lines carry only le, and the sum and count lines have no braces at
  // all.
  EXPECT_EQ(encode_one(desc, {{{}, HistogramValue{bounds, {0, 2}, 5.0}}}),
            "# HELP d_seconds D.\n"
            "# TYPE d_seconds histogram\n"
            "d_seconds_bucket{le=\"1\"} 0\n"
            "d_seconds_bucket{le=\"+Inf\"} 2\n"
            "d_seconds_sum 5\n"
            "d_seconds_count 2\n");
}

TEST(TextEncoderTest, RefusesWhatTheFormatCannotExpress) {
  struct Case {
    std::string_view name;
    MetricDesc desc;
    std::vector<std::string> labels;
    SampleValue value;
    std::string_view error;
  };
  const double bounds[] = {1.0, 2.0};
  // Name rules: a metric name must be non-empty, have no space and not start with a digit. Label
  // names refuse dash, colon and a leading "__", and le is refused on a histogram because the
  // encoder adds it. Two bounds need three counts, and the value kind must match the declared
  // kind.
  const std::vector<Case> cases = {
      {"EmptyName", {"", "h", MetricKind::counter, {}}, {}, std::uint64_t{0}, "invalid metric name \"\""},
      {"NameWithSpace", {"bad name", "h", MetricKind::counter, {}}, {}, std::uint64_t{0},
       "invalid metric name \"bad name\""},
      {"NameStartsWithDigit", {"1m", "h", MetricKind::gauge, {}}, {}, std::int64_t{0}, "invalid metric name \"1m\""},
      {"LabelWithDash", {"m", "h", MetricKind::gauge, {"a-b"}}, {"x"}, std::int64_t{0},
       "invalid label name \"a-b\" in \"m\""},
      {"LabelWithColon", {"m", "h", MetricKind::gauge, {"a:b"}}, {"x"}, std::int64_t{0},
       "invalid label name \"a:b\" in \"m\""},
      {"ReservedLabel", {"m", "h", MetricKind::gauge, {"__name"}}, {"x"}, std::int64_t{0},
       "invalid label name \"__name\" in \"m\""},
      {"LeOnHistogram", {"h", "h", MetricKind::histogram, {"le"}}, {"x"}, HistogramValue{bounds, {0, 0, 0}, 0.0},
       "invalid label name \"le\" in \"h\""},
      {"TooFewValues", {"m", "h", MetricKind::gauge, {"a", "b"}}, {"x"}, std::int64_t{0},
       "a series of \"m\" has 1 label values for 2 label names"},
      {"HistogramInCounter", {"m", "h", MetricKind::counter, {}}, {}, HistogramValue{bounds, {0, 0, 0}, 0.0},
       "a series of \"m\" does not hold a counter value"},
      {"NumberInHistogram", {"h", "h", MetricKind::histogram, {}}, {}, 1.0,
       "a series of \"h\" does not hold a histogram value"},
      {"MissingInfBucket", {"h", "h", MetricKind::histogram, {}}, {}, HistogramValue{bounds, {0, 0}, 0.0},
       "a series of \"h\" has 2 bucket counts for 2 bounds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MetricDesc fine{"fine", "h", MetricKind::gauge, {}};
    // A valid family comes first, so a bad one later must still fail the whole call instead of
    // giving partial text.
    const std::vector<FamilySnapshot> families = {
        FamilySnapshot{&fine, {{{}, std::int64_t{1}}}},
        FamilySnapshot{&c.desc, {{c.labels, c.value}}},
    };
    auto text = encode_text(families);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, c.error);
  }
}

TEST(TextEncoderTest, AcceptsTheNameCharactersTheFormatAllows) {
  // A colon is allowed in metric names but not in label names, and names may start with an
  // underscore and contain digits after the first character.
  const MetricDesc desc{"ns:sub_name2", "h", MetricKind::gauge, {"_label9"}};
  const std::vector<std::string> values = {"v"};
  EXPECT_EQ(encode_one(desc, {{values, std::int64_t{1}}}),
            "# HELP ns:sub_name2 h\n# TYPE ns:sub_name2 gauge\nns:sub_name2{_label9=\"v\"} 1\n");
}

}  // namespace
}  // namespace agent_runtime::observability
