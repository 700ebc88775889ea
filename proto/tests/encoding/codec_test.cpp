/*
 * Checks the leaf codecs for integers of each width, doubles, strings, booleans, vectors, ordered
 * and hashed maps, pairs, optionals and Json. Each Case is read both from a parsed JSON value
 * through ValueIn and straight from a json::TextReader through TextIn. `check` drives most cases.
 * An empty error means both reads must succeed, agree and write back exactly the input text.
 * Otherwise both must fail with the same message, and the text read must also carry a position.
 * Separate assertions cover behaviour that differs by source, such as surplus pair elements,
 * repeated map keys and out-of-range doubles.
 */
#include "agent_proto/encoding/codec.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_reader.hpp"

namespace agent_proto::encoding {
namespace {

struct Case {
  std::string_view text;
  std::string_view error;  // from a JSON value; from text the same message with its position
};

// Reads `text` as T from a JSON value and straight from text: both fail with `error`, or both
// read and write the value back as `text`.
template <class T, class C = Codec<T>>
void check(const Case& c) {
  SCOPED_TRACE(c.text);
  auto value = json::parse(c.text);
  ASSERT_TRUE(value.has_value()) << value.error().text();
  // Both reads go through C rather than Codec<T>, so a codec like UsizeCodec can be checked while
  // storing into std::uint64_t.
  auto from_value = C::read(ValueIn{&*value, false});
  json::TextReader reader(c.text);
  auto from_text = C::read(TextIn{&reader});
  // A case with an empty error string must read, so an empty message can never be expected.
  if (c.error.empty()) {
    ASSERT_TRUE(from_value.has_value()) << from_value.error().text();
    ASSERT_TRUE(from_text.has_value()) << from_text.error().text();
    // Only the value-read result is dumped and compared to the input, so success cases must be
    // written in the writer's exact form.
    EXPECT_EQ(json::dump(C::to_json(*from_value)), c.text);
    EXPECT_EQ(*from_value, *from_text);
  } else {
    ASSERT_FALSE(from_value.has_value());
    EXPECT_EQ(from_value.error().text(), c.error);
    ASSERT_FALSE(from_text.has_value());
    // `message()` is the text without its position, which is why it can equal the value-read error
    // while `text()` would not.
    EXPECT_EQ(from_text.error().message(), c.error);
    EXPECT_TRUE(from_text.error().position().has_value());
  }
}

TEST(CodecTest, IntegersAreCheckedAgainstTheirWidth) {
  for (const auto& c : std::vector<Case>{
           {"0", ""},
           {"255", ""},
           {"256", "invalid value: integer `256`, expected u8"},
           {"-1", "invalid value: integer `-1`, expected u8"},
       }) {
    check<std::uint8_t>(c);
  }
  for (const auto& c : std::vector<Case>{
           {"65535", ""},
           {"65536", "invalid value: integer `65536`, expected u16"},
       }) {
    check<std::uint16_t>(c);
  }
  for (const auto& c : std::vector<Case>{
           {"4294967295", ""},
           {"4294967296", "invalid value: integer `4294967296`, expected u32"},
           {"1.0", "invalid type: floating point `1.0`, expected u32"},
           {"1e3", "invalid type: floating point `1000.0`, expected u32"},
           {"\"5\"", "invalid type: string \"5\", expected u32"},
           {"null", "invalid type: null, expected u32"},
       }) {
    check<std::uint32_t>(c);
  }
  for (const auto& c : std::vector<Case>{
           {"18446744073709551615", ""},
           {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
           {"-5", "invalid value: integer `-5`, expected u64"},
           {"true", "invalid type: boolean `true`, expected u64"},
       }) {
    check<std::uint64_t>(c);
  }
  for (const auto& c : std::vector<Case>{
           {"-2147483648", ""},
           {"2147483647", ""},
           {"2147483648", "invalid value: integer `2147483648`, expected i32"},
           {"-2147483649", "invalid value: integer `-2147483649`, expected i32"},
       }) {
    check<std::int32_t>(c);
  }
  for (const auto& c : std::vector<Case>{
           {"-9223372036854775808", ""},
           {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
           {"[]", "invalid type: sequence, expected i64"},
       }) {
    check<std::int64_t>(c);
  }
  // UsizeCodec stores into std::uint64_t but names itself usize in its message.
  check<std::uint64_t, UsizeCodec>({"-1", "invalid value: integer `-1`, expected usize"});
}

// Unlike plain u64, which calls -5 an invalid value, CountCodec reports every negative integer as
// an invalid type.
TEST(CodecTest, CountTakesOnlyNonNegativeIntegers) {
  for (const auto& c : std::vector<Case>{
           {"0", ""},
           {"18446744073709551615", ""},
           {"-1", "invalid type: integer `-1`, expected u64"},
           {"-9223372036854775808", "invalid type: integer `-9223372036854775808`, expected u64"},
           {"1.5", "invalid type: floating point `1.5`, expected u64"},
           {"\"3\"", "invalid type: string \"3\", expected u64"},
       }) {
    check<std::uint64_t, CountCodec>(c);
  }
}

TEST(CodecTest, FloatsAcceptEveryNumber) {
  for (const auto& c : std::vector<Case>{
           {"0.5", ""},
           {"-1e300", ""},
           {"{}", "invalid type: map, expected f64"},
           {"null", "invalid type: null, expected f64"},
       }) {
    check<double>(c);
  }
  // The integer 2 is accepted as a double and written back as "2.0", so integer-form text can't go
  // through `check` for doubles.
  auto integer = from_json<double>(Json(2));
  ASSERT_TRUE(integer.has_value());
  EXPECT_EQ(json::dump(to_json(*integer)), "2.0");
  auto negative = from_text<double>("-7");
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(*negative, -7.0);
  // 1e309 overflows a double; the text reader refuses it as out of range at column 5, the end of
  // the number.
  auto too_large = from_text<double>("1e309");
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().text(), "number out of range at line 1 column 5");
}

TEST(CodecTest, TextsAndBooleansTakeOnlyTheirOwnKind) {
  for (const auto& c : std::vector<Case>{
           {"\"x\"", ""},
           {"1", "invalid type: integer `1`, expected a string"},
           {"[\"x\"]", "invalid type: sequence, expected a string"},
       }) {
    check<std::string>(c);
  }
  for (const auto& c : std::vector<Case>{
           {"false", ""},
           {"\"true\"", "invalid type: string \"true\", expected a boolean"},
           {"1", "invalid type: integer `1`, expected a boolean"},
       }) {
    check<bool>(c);
  }
}

TEST(CodecTest, ListsAndMapsReadElementByElement) {
  for (const auto& c : std::vector<Case>{
           {"[]", ""},
           {"[\"a\",\"b\"]", ""},
           {"null", "invalid type: null, expected a sequence"},
           {"\"a\"", "invalid type: string \"a\", expected a sequence"},
           {"[\"a\",1]", "invalid type: integer `1`, expected a string"},
       }) {
    check<std::vector<std::string>>(c);
  }
  for (const auto& c : std::vector<Case>{
           {"{}", ""},
           {"{\"a\":1,\"b\":2}", ""},
           {"[]", "invalid type: sequence, expected a map"},
           {"{\"a\":-1}", "invalid value: integer `-1`, expected u32"},
       }) {
    check<std::map<std::string, std::uint32_t>>(c);
  }
  // Read straight from text, an ordered map keeps the last value for a repeated key and raises no
  // duplicate error, unlike records.
  auto repeated = from_text<std::map<std::string, std::uint32_t>>(R"({"a":1,"a":2})");
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->at("a"), 2u);
}

TEST(CodecTest, HashedMapsReadAndWriteAsObjects) {
  using Hashed = std::unordered_map<std::string, std::string>;
  for (const auto& c : std::vector<Case>{
           {"{}", ""},
           {R"({"a":"x"})", ""},
           {"null", "invalid type: null, expected a map"},
           {R"({"a":1})", "invalid type: integer `1`, expected a string"},
       }) {
    check<Hashed>(c);
  }
  // The hashed map also keeps the last value, so "a" ends as "3".
  auto repeated = from_text<Hashed>(R"({"a":"1","b":"2","a":"3"})");
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(*repeated, (Hashed{{"a", "3"}, {"b", "2"}}));
  // A JSON value holds its keys sorted, whatever order the map iterates in.
  EXPECT_EQ(json::dump(to_json(Hashed{{"b", "2"}, {"a", "1"}, {"c", "3"}})), R"({"a":"1","b":"2","c":"3"})");
  // The text writer follows the map's iteration order, which std::unordered_map does not fix, so
  // either order passes.
  auto text = to_text(Hashed{{"b", "2"}, {"a", "1"}});
  EXPECT_TRUE(text == R"({"a":"1","b":"2"})" || text == R"({"b":"2","a":"1"})") << text;
}

TEST(CodecTest, PairIsAnArrayOfExactlyTwo) {
  using Pair = std::pair<std::string, std::string>;
  for (const auto& c : std::vector<Case>{
           {"[\"a\",\"b\"]", ""},
           {"[]", "invalid length 0, expected a tuple of size 2"},
           {"[\"a\"]", "invalid length 1, expected a tuple of size 2"},
           {"\"a\"", "invalid type: string \"a\", expected a tuple of size 2"},
       }) {
    check<Pair>(c);
  }
  // Each source reports a third element differently. A JSON value says "expected fewer elements in
  // array". Buffered content says "expected 2 elements in sequence". Text reading stops after two
  // elements and reports what follows as trailing characters.
  const Json three = Json::array({"a", "b", "c"});
  auto from_value = from_json<Pair>(three);
  ASSERT_FALSE(from_value.has_value());
  EXPECT_EQ(from_value.error().text(), "invalid length 3, expected fewer elements in array");
  auto from_buffer = from_buffered<Pair>(three);
  ASSERT_FALSE(from_buffer.has_value());
  EXPECT_EQ(from_buffer.error().text(), "invalid length 3, expected 2 elements in sequence");
  auto direct = from_text<Pair>(R"(["a","b","c"])");
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().text(), "trailing characters at line 1 column 10");
}

TEST(CodecTest, OptionalReadsNullAsAbsent) {
  // Whitespace around the null is accepted, and null reads as an empty optional rather than an
  // error.
  auto absent = from_text<std::optional<std::uint8_t>>(" null ");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  auto present = from_json<std::optional<std::uint8_t>>(Json(3));
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(present->value(), 3);
  // An empty optional is written as JSON null.
  EXPECT_TRUE(to_json(std::optional<std::uint8_t>()).is_null());
}

TEST(CodecTest, JsonValueReadFromTextKeepsLastRepeatedKey) {
  // A repeated key in text replaces the earlier value, even one of another kind.
  auto value = from_text<Json>(R"({"a":1,"a":{"b":2}})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(json::dump(*value), R"({"a":{"b":2}})");
}

}  // namespace
}  // namespace agent_proto::encoding
