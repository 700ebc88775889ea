/*
 * Tests the JSON text writer. append_double and format_double write numbers, dump writes compact
 * text with sorted keys, dump_indented indents, dump_exact refuses texts it would have to change,
 * append_quoted quotes a single text, and the streaming TextWriter writes in call order. Strings
 * are escaped only where JSON requires it. Ill-formed UTF-8 is replaced by U+FFFD and the
 * replacements are counted, so the output always parses back, which several tests confirm.
 */
#include "agent_proto/json/text_writer.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_reader.hpp"

namespace agent_proto::json {
namespace {

TEST(TextWriterTest, WritesDoublesInOneFixedForm) {
  struct Case {
    double value;
    std::string_view text;
  };
  // A written double always has a fraction or an exponent, so 1.0 never reads back as an integer.
  // The digits are the shortest that read back to the same double, as 2.0/3.0 shows with sixteen
  // digits.
  const std::vector<Case> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {2.0 / 3.0, "0.6666666666666666"},
      // Plain decimal for decimal exponents -5 .. 15.
      {1e15, "1000000000000000.0"},
      {999999999999999.9, "999999999999999.9"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      // Exponent form outside that range: no "+", no padding.
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e-6, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {-2.5e300, "-2.5e300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    append_double(out, c.value);
    EXPECT_EQ(out, c.text);
    // The shortest form reads back to the same value.
    auto back = parse(out);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->get<double>(), c.value);
  }
}

TEST(TextWriterTest, WritesNonFiniteAsNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // NaN and the infinities have no JSON form, so dump writes null. format_double, which is not
  // bound by JSON, names them instead.
  EXPECT_EQ(dump(Json::array({nan, inf, -inf})), "[null,null,null]");
  EXPECT_EQ(format_double(nan), "NaN");
  EXPECT_EQ(format_double(-inf), "-inf");
}

TEST(TextWriterTest, EscapesOnlyWhatJsonRequires) {
  using namespace std::string_literals;
  const std::string text = "q\" b\\ \b\f\n\r\t \x01\x1f \x7f /\xC3\xA9"s;
  EXPECT_EQ(dump(Json(text)), R"("q\" b\\ \b\f\n\r\t \u0001\u001f )" "\x7f" R"( /)" "\xC3\xA9\"");
  EXPECT_EQ(dump(Json(std::string("\0", 1))), R"("\u0000")");
}

// Plain bytes are copied eight at a time: a byte that needs more than copying is found wherever
// it stands in the word, between runs of plain bytes of every length.
TEST(TextWriterTest, EscapesAByteAtEveryOffsetOfALongText) {
  using namespace std::string_literals;
  struct Special {
    std::string_view name;
    std::string bytes;
    std::string written;
  };
  const std::vector<Special> specials = {
      {"Quote", "\"", "\\\""},
      {"Backslash", "\\", "\\\\"},
      {"Newline", "\n", "\\n"},
      {"Control", "\x01", "\\u0001"},
      {"Nul", std::string("\0", 1), "\\u0000"},
      {"Delete", "\x7f", "\x7f"},
      {"TwoByteUtf8", "\xC3\xA9", "\xC3\xA9"},
      {"IllFormed", "\xFF", "\xEF\xBF\xBD"},
  };
  // 24 bytes make three eight-byte words, so the special bytes are tried at every offset of each
  // word, and the two-byte case also straddles word boundaries.
  constexpr std::size_t kLength = 24;
  for (const Special& special : specials) {
    SCOPED_TRACE(special.name);
    for (std::size_t at = 0; at + special.bytes.size() <= kLength; ++at) {
      SCOPED_TRACE(at);
      const std::string before(at, 'a');
      // The padding keeps the total at kLength: at 23 with a one-byte special, that is 23 a's, the
      // byte, and no b's.
      const std::string after(kLength - at - special.bytes.size(), 'b');
      EXPECT_EQ(dump(Json(before + special.bytes + after)), "\"" + before + special.written + after + "\"");
    }
  }
}

// A text holding bytes that are not UTF-8 (a file name, a program's output) is written as
// UTF-8 that any reader accepts, each ill-formed part as one U+FFFD, in values and keys alike.
TEST(TextWriterTest, WritesBytesThatAreNotUtf8AsReplacementCharacters) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string written;  // between the quotes
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // A truncated sequence counts as one part. Overlong forms, surrogates and values above the
  // highest code point give one replacement per byte, as the expected outputs show.
  const std::vector<Case> cases = {
      {"LoneContinuation", "\x85.", fffd + "."},
      {"TruncatedTwoBytes", "a\xC3", "a" + fffd},
      {"TruncatedThreeBytes", "\xE2\x82x", fffd + "x"},
      {"TruncatedFourBytesAtEnd", "\xF0\x9F\x98", fffd},
      {"OverlongTwoBytes", "\xC0\xAF", fffd + fffd},
      {"OverlongThreeBytes", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"Surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"AboveTheHighestCodePoint", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"BetweenEscapes", "\n\xFF\"\xC3\xA9\x01", "\\n" + fffd + "\\\"\xC3\xA9\\u0001"},
      {"WellFormedKept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string value = dump(Json(c.bytes));
    EXPECT_EQ(value, "\"" + c.written + "\"");
    const std::string object = dump(Json::object({{c.bytes, 1}}));
    EXPECT_EQ(object, "{\"" + c.written + "\":1}");
    // Parsing the written object shows the replaced text passes the reader, which itself rejects
    // ill-formed UTF-8.
    auto read = parse(object);
    ASSERT_TRUE(read.has_value()) << read.error().message();
  }
}

// The writer tells how many ill-formed parts it replaced, in strings and keys alike, so that a
// caller that must keep texts exactly can refuse them.
TEST(TextWriterTest, CountsThePartsItReplaced) {
  struct Case {
    std::string_view name;
    Json value;
    std::size_t replaced;
  };
  const std::vector<Case> cases = {
      {"WellFormed", Json::object({{"caf\xC3\xA9", Json::array({"\xE2\x82\xAC", 1})}}), 0},
      {"InAString", Json::array({"ok", "a\xFF\xFE" "b"}), 2},
      {"InAKey", Json::object({{"\xC0\xAF", "ok"}}), 2},
      {"InKeyAndString", Json::object({{"k\xED\xA0\x80", Json::array({"\xF0\x9F\x98"})}}), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    TextWriter writer(out);
    writer.value(c.value);
    // replaced() counts over the whole value, keys and strings together: InKeyAndString gets 4
    // from a three-part key and a one-part string.
    EXPECT_EQ(writer.replaced(), c.replaced);
  }
  std::string quoted;
  // append_quoted returns its own count: the lone continuation byte and the truncated sequence at
  // the end make 2.
  EXPECT_EQ(append_quoted(quoted, "\x85.\xC3"), 2U);
}

// The exact text is the compact text when nothing had to be replaced, and refused otherwise.
TEST(TextWriterTest, ExactTextRefusesWhatItWouldHaveToReplace) {
  struct Case {
    std::string_view name;
    Json value;
    bool exact;
  };
  const std::vector<Case> cases = {
      {"WellFormed", Json::object({{"caf\xC3\xA9", Json::array({"\xE2\x82\xAC", 1, 2.5, nullptr})}}), true},
      {"InAString", Json::array({"ok", "a\xFF" "b"}), false},
      {"InAKey", Json::object({{"\xC0\xAF", "ok"}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // dump_exact gives the compact text only when nothing would be replaced; otherwise it gives
    // the error text.
    const auto text = dump_exact(c.value);
    ASSERT_EQ(text.has_value(), c.exact);
    if (c.exact) {
      EXPECT_EQ(*text, dump(c.value));
    } else {
      EXPECT_EQ(text.error(), "a text is not valid UTF-8");
    }
  }
}

TEST(TextWriterTest, WritesObjectKeysInAscendingByteOrder) {
  auto value = parse(R"({"z":1,"B":2,"a":3,"é":4,"_":5})");
  ASSERT_TRUE(value.has_value());
  // Keys sort by raw bytes, so upper-case B and the underscore come before lower case, and the
  // multibyte é sorts after z.
  EXPECT_EQ(dump(*value), R"({"B":2,"_":5,"a":3,"z":1,"é":4})");
}

TEST(TextWriterTest, KeepsTheOrderOfDirectWrites) {
  std::string out;
  TextWriter writer(out);
  // TextWriter writes commas and colons itself from the begin, key and value calls, and keeps keys
  // in the order written rather than sorting them.
  writer.begin_object();
  writer.key("z");
  writer.unsigned_integer(18446744073709551615u);
  writer.key("a");
  writer.begin_array();
  // Written as -9223372036854775807 - 1 because 9223372036854775808 does not fit in int64, so
  // negating that literal would not give the int64 minimum.
  writer.signed_integer(-9223372036854775807 - 1);
  writer.boolean(true);
  writer.null();
  writer.begin_object();
  writer.end_object();
  writer.end_array();
  writer.end_object();
  EXPECT_EQ(out, R"({"z":18446744073709551615,"a":[-9223372036854775808,true,null,{}]})");
}

TEST(TextWriterTest, IndentsByTwoSpaces) {
  auto value = parse(R"({"a":[1,{"b":null}],"c":{},"d":[]})");
  ASSERT_TRUE(value.has_value());
  // Empty containers stay on one line as {} and [], and each nested level indents by two more
  // spaces.
  EXPECT_EQ(dump_indented(*value),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": null\n"
            "    }\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": []\n"
            "}");
}

TEST(TextWriterTest, CompactTextRoundTrips) {
  // The text is already in sorted key order and in the writer's own number forms, including 1e16,
  // the uint64 maximum and -0.0, so dump must reproduce it byte for byte.
  const std::string text =
      R"({"a":[1,-2,0.5,1e16,"x\n\u0001é"],"b":{"c":null,"d":true},"e":18446744073709551615,"f":-0.0})";
  auto value = parse(text);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(dump(*value), text);
}

}  // namespace
}  // namespace agent_proto::json
