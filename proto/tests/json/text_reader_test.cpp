/*
 * Tests parse and TextReader, which read JSON text into a Json value. Failures come back as errors
 * with a message and, unless the reader is buffered, a line and column. The cases pin down how
 * numbers are typed, that a repeated key keeps its last value, how escapes decode, the kMaxNesting
 * limit, and the exact wording of each syntax error. They also show that skip_value checks only
 * form while scan_value also checks number range. dump from the writer is used to show what was
 * read.
 */
#include "agent_proto/json/text_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_writer.hpp"

namespace agent_proto::json {
namespace {

// Writes depth opening brackets and then depth closing ones, so depth 3 gives [[[]]], exactly
// depth nested arrays.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(TextReaderTest, ReadsEveryKindOfValue) {
  // Whitespace before and after the top-level value is allowed.
  auto value = parse(" {\"s\":\"x\",\"t\":true,\"f\":false,\"n\":null,\"a\":[1,-2,1.5],\"o\":{}} ");
  ASSERT_TRUE(value.has_value()) << value.error().text();
  EXPECT_EQ(value->at("s"), "x");
  EXPECT_EQ(value->at("t"), true);
  EXPECT_EQ(value->at("f"), false);
  EXPECT_TRUE(value->at("n").is_null());
  EXPECT_TRUE(value->at("o").is_object());
  EXPECT_EQ(value->at("a").size(), 3u);
}

TEST(TextReaderTest, SplitsNumbersIntoUnsignedNegativeAndFloat) {
  struct Case {
    std::string_view text;
    Json::value_t type;
    std::string_view written;
  };
  // Integers that fit in 64 bits and are not negative become number_unsigned, and negative ones
  // that fit int64 become number_integer. Anything beyond those ranges, any fraction or exponent,
  // and -0 become number_float. Tiny exponents like 1e-400 read as 0.0, while overflow is an
  // error.
  const std::vector<Case> cases = {
      {"0", Json::value_t::number_unsigned, "0"},
      {"18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
      {"-1", Json::value_t::number_integer, "-1"},
      {"-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
      // Too large for either integer form: a double.
      {"18446744073709551616", Json::value_t::number_float, "1.8446744073709552e19"},
      {"-9223372036854775809", Json::value_t::number_float, "-9.223372036854776e18"},
      // Negative zero has no integer form.
      {"-0", Json::value_t::number_float, "-0.0"},
      {"1.0", Json::value_t::number_float, "1.0"},
      {"1e3", Json::value_t::number_float, "1000.0"},
      {"2.5E-7", Json::value_t::number_float, "2.5e-7"},
      {"1e-400", Json::value_t::number_float, "0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = parse(c.text);
    ASSERT_TRUE(value.has_value()) << value.error().text();
    EXPECT_EQ(value->type(), c.type);
    EXPECT_EQ(dump(*value), c.written);
  }
}

TEST(TextReaderTest, RepeatedKeyKeepsLastValue) {
  auto value = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(value.has_value());
  // The later "b" replaces the first, so b is 3; dump writes keys sorted, so a comes first.
  EXPECT_EQ(dump(*value), R"({"a":2,"b":3})");
}

TEST(TextReaderTest, DecodesEscapes) {
  auto value = parse(R"("q\" b\\ s\/ \b\f\n\r\t \u00e9 \ud83d\ude00 \u0000")");
  ASSERT_TRUE(value.has_value()) << value.error().text();
  using namespace std::string_literals;
  EXPECT_EQ(value->get<std::string>(), "q\" b\\ s/ \b\f\n\r\t \xC3\xA9 \xF0\x9F\x98\x80 \0"s);
}

TEST(TextReaderTest, NestingLimitIs128) {
  // Exactly kMaxNesting levels parse. One more fails at column 129, where the 129th bracket
  // stands, since columns count from 1.
  EXPECT_TRUE(parse(nested_arrays(kMaxNesting)).has_value());
  auto too_deep = parse(nested_arrays(kMaxNesting + 1));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().text(), "recursion limit exceeded at line 1 column 129");

  std::string objects;
  // i runs from 0 to kMaxNesting inclusive, so this builds one object level too many; objects
  // count toward the same limit as arrays.
  for (std::size_t i = 0; i <= kMaxNesting; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kMaxNesting + 1, '}');
  auto deep_objects = parse(objects);
  ASSERT_FALSE(deep_objects.has_value());
  // message() gives the text without the " at line ... column ..." suffix that text() adds.
  EXPECT_EQ(deep_objects.error().message(), "recursion limit exceeded");
}

TEST(TextReaderTest, ReportsSyntaxErrorsWithPosition) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"Empty", "", "EOF while parsing a value at line 1 column 0"},
      {"OnlyWhitespace", "   ", "EOF while parsing a value at line 1 column 3"},
      {"TrailingCommaInArray", "[1,]", "trailing comma at line 1 column 4"},
      {"TrailingCommaInObject", R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"MissingComma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"MissingColon", R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"KeyNotText", "{1:2}", "key must be a string at line 1 column 2"},
      {"CutLiteral", "tru", "EOF while parsing a value at line 1 column 3"},
      {"WrongLiteral", "trux", "expected ident at line 1 column 4"},
      {"LeadingZero", "01", "invalid number at line 1 column 2"},
      {"NoFractionDigits", "1.x", "invalid number at line 1 column 3"},
      {"NoExponentDigits", "1e", "EOF while parsing a value at line 1 column 2"},
      {"LoneMinus", "-x", "invalid number at line 1 column 2"},
      {"UnclosedString", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"BadEscape", R"("\x")", "invalid escape at line 1 column 3"},
      {"ShortUnicodeEscape", R"("\u12")", "invalid escape at line 1 column 6"},
      {"LeadingSurrogateAlone", R"("\ud800")", "unexpected end of hex escape at line 1 column 7"},
      {"LeadingSurrogateThenLetter", R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"TrailingSurrogateAlone", R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"ControlCharacter", "\"a\x01b\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"InvalidUtf8", "\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"TruncatedUtf8", "\"\xE2\x82\"", "invalid unicode code point at line 1 column 2"},
      {"EncodedSurrogate", "\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"OverlongUtf8", "\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
      {"FloatOutOfRange", "1e400", "number out of range at line 1 column 5"},
      {"NegativeFloatOutOfRange", "-1e400", "number out of range at line 1 column 6"},
      {"HugeIntegerOutOfRange", "1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      {"TrailingValue", "{} x", "trailing characters at line 1 column 4"},
      {"SecondObject", "{}{}", "trailing characters at line 1 column 3"},
      {"UnclosedArray", "[", "EOF while parsing a list at line 1 column 1"},
      {"UnclosedObject", "{", "EOF while parsing an object at line 1 column 1"},
      {"MissingValue", R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {"BadValueOnThirdLine", "[1,\n2,\nx]", "expected value at line 3 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = parse(c.text);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().text(), c.error);
  }
}

TEST(TextReaderTest, AcceptsWhitespaceAroundTheValue) {
  auto value = parse(" \t\r\n[ 1 , { \"a\" : null } ]\n ");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(dump(*value), R"([1,{"a":null}])");
}

// skip_value accepts 1e400 because it checks only the form of the text. The nesting limit still
// applies to it, as the deep case shows.
TEST(TextReaderTest, SkipValueChecksFormOnlyScanValueAlsoRange) {
  TextReader skipping(R"({"a":[1e400,"x"]})");
  EXPECT_TRUE(skipping.skip_value().has_value());
  // end() succeeds here because skip_value consumed the whole object.
  EXPECT_TRUE(skipping.end().has_value());

  TextReader scanning(R"({"a":[1e400,"x"]})");
  auto scanned = scanning.scan_value();
  ASSERT_FALSE(scanned.has_value());
  // Column 11 is the last digit of 1e400: the number starts after the six characters {"a":[ and
  // runs five characters.
  EXPECT_EQ(scanned.error().text(), "number out of range at line 1 column 11");

  const std::string deep_text = nested_arrays(kMaxNesting + 1);
  TextReader deep(deep_text);
  auto skipped = deep.skip_value();
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(skipped.error().message(), "recursion limit exceeded");
}

TEST(TextReaderTest, BufferedReaderGivesNoPositions) {
  // A second argument of true gives a reader whose errors carry no position, so text() is just the
  // bare message.
  TextReader reader("[1 2]", true);
  auto value = reader.parse_value();
  ASSERT_FALSE(value.has_value());
  EXPECT_FALSE(value.error().position().has_value());
  EXPECT_EQ(value.error().text(), "expected `,` or `]`");
}

}  // namespace
}  // namespace agent_proto::json
