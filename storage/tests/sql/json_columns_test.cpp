/*
 * Tests the JSON column encodings. Lists of texts round trip in order, and text that is not a list
 * of strings is refused as an InvariantViolation with a json source. JSON values are stored
 * compact with their keys sorted, and nesting depth is bounded.
 */
#include "sql/json_columns.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/exact_equal.hpp"

namespace agent_storage::sql {
namespace {

TEST(JsonColumnsTest, TextListsRoundTripInOrder) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"a"}, {"b", "a", "b"}, {"", "quote\"", "back\\slash", "line\nbreak", "\xC3\xA9t\xC3\xA9"}};
  for (const auto& texts : cases) {
    const std::string stored = encode_text_list(texts).value();
    // The stored text is traced, so a failing case shows its encoding.
    SCOPED_TRACE(stored);
    auto read = decode_text_list(stored);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, texts);
  }
  EXPECT_EQ(encode_text_list({}).value(), "[]");
  EXPECT_EQ(encode_text_list({"a", "b"}).value(), R"(["a","b"])");
}

TEST(JsonColumnsTest, TextsThatAreNotListsOfTextsAreRefused) {
  struct Case {
    std::string name;
    std::string stored;
    std::string source;
  };
  // Each source message includes a line and column. For example, Truncated stops at column 4,
  // after the four characters of ["a".
  const std::vector<Case> cases = {
      {"Object", R"({"a":1})", "invalid type: map, expected a sequence at line 1 column 0"},
      {"Number", "[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {"Truncated", "[\"a\"", "EOF while parsing a list at line 1 column 4"},
      {"Empty", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = decode_text_list(c.stored);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code, error::StorageErrorCode::InvariantViolation);
    EXPECT_EQ(read.error().message, "JSON encode/decode failed");
    EXPECT_TRUE(read.error().details.empty());
    EXPECT_FALSE(read.error().retryable);
    ASSERT_TRUE(read.error().source.has_value());
    EXPECT_EQ(read.error().source->kind, "json");
    EXPECT_EQ(read.error().source->message, c.source);
  }
}

TEST(JsonColumnsTest, ValuesAreCompactWithKeysAscending) {
  // The keys are given as z, a, m. The stored form sorts them a, m, z and has no whitespace.
  const agent_proto::Json value = {{"z", 1}, {"a", {1.5, nullptr, "x"}}, {"m", {{"k", false}}}};
  const std::string stored = encode_json(value).value();
  EXPECT_EQ(stored, R"({"a":[1.5,null,"x"],"m":{"k":false},"z":1})");
  auto read = decode_json(stored);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(agent_proto::json::exact_equal(*read, value));
  auto bad = decode_json("{a:1}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "JSON encode/decode failed");
  // 129 nested brackets go past the depth bound and are refused before any value is built.
  auto deep = decode_json(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep.has_value()) << "nesting is bounded";
  EXPECT_EQ(deep.error().code, error::StorageErrorCode::InvariantViolation);
}

}  // namespace
}  // namespace agent_storage::sql
