/*
 * Tests a YAML record codec that fills a struct from a parsed YAML mapping using the same Fields
 * declarations as the JSON records. A helper parses the text first and hands the document to
 * from_yaml, so parse and decode failures both come back in one Result. Scalars keep their written
 * text wherever a string is expected, unknown keys are skipped, and each refusal carries the line
 * and column of the offending node.
 */
#include "agent_proto/encoding/yaml_record.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/yaml_record_impl.hpp"
#include "agent_proto/yaml/document.hpp"

namespace agent_proto {
namespace {

struct Front {
  std::string name;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  friend bool operator==(const Front&, const Front&) = default;
};

}  // namespace

template <>
struct encoding::Fields<Front> {
  // name has no default and must be present; note is optional, so absent or ~ leaves it empty;
  // tags is defaulted, so an absent key or one with nothing after it gives an empty list.
  static constexpr auto value = encoding::record("Front",
      encoding::field("name", &Front::name),
      encoding::field("note", &Front::note),
      encoding::field("tags", &Front::tags).defaulted());
};
template <>
struct encoding::YamlCodec<Front> : encoding::YamlRecordCodec<Front> {};

namespace {

// A parse failure is returned unchanged before decoding is tried; read_flags below does the same
// for Flags.
json::Result<Front> read(std::string_view text) {
  auto doc = yaml::parse(text);
  if (!doc) return std::unexpected(std::move(doc).error());
  return encoding::from_yaml<Front>(*doc);
}

TEST(YamlRecordTest, ReadsFieldsByTheirDeclaration) {
  struct Case {
    std::string_view name;
    std::string_view text;
    Front expected;
  };
  // Scalars keep their source text: 443 becomes "443", true becomes "true", and ~ inside a list
  // becomes the string "~", while ~ as the whole value of note means absent. Keys match exactly,
  // so "Name" is skipped, and a repeated unknown key is not an error.
  const std::vector<Case> cases = {
      {"OnlyRequired", "name: n\n", {"n", std::nullopt, {}}},
      {"ScalarsAsWritten",
       "name: 443\nnote: true\ntags: [1.5, 'x', \"y\", ~]\n",
       {"443", "true", {"1.5", "x", "y", "~"}}},
      {"EmptyListKey", "name: n\ntags:\n", {"n", std::nullopt, {}}},
      {"NullOptional", "name: n\nnote: ~\n", {"n", std::nullopt, {}}},
      {"UnknownKeysSkipped", "name: n\nName: m\nother: {a: [1]}\nother: 2\n", {"n", std::nullopt, {}}},
      {"QuotedKey", "'name': n\n", {"n", std::nullopt, {}}},
      {"BlockList", "name: n\ntags:\n  - a\n  - b\n", {"n", std::nullopt, {"a", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = read(c.text);
    ASSERT_TRUE(value.has_value()) << value.error().text();
    EXPECT_EQ(*value, c.expected);
  }
}

TEST(YamlRecordTest, RefusesWithThePlaceOfTheNode) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view error;
  };
  // Columns point at the node: in "tags: ~" the ~ is column 7, and in "tags: [[a]]" the inner
  // bracket is column 8. An explicit ~ for a list is refused although an empty value is accepted.
  // A repeated known key is refused at its second occurrence, and a missing field is reported at
  // the start of the mapping.
  const std::vector<Case> cases = {
      {"NullList", "name: n\ntags: ~\n", "invalid type: null, expected a sequence at line 2 column 7"},
      {"WordInPlaceOfList", "name: n\ntags: git\n",
       "invalid type: string \"git\", expected a sequence at line 2 column 7"},
      {"MappingInPlaceOfList", "name: n\ntags: {a: 1}\n", "invalid type: map, expected a sequence at line 2 column 7"},
      {"SequenceElement", "name: n\ntags: [[a]]\n", "invalid type: sequence, expected a string at line 2 column 8"},
      {"RepeatedKnownKey", "name: n\ntags: []\nname: m\n", "duplicate field `name` at line 3 column 1"},
      {"MissingRequired", "tags: []\n", "missing field `name` at line 1 column 1"},
      {"NotAMapping", "- a\n", "invalid type: sequence, expected struct Front at line 1 column 1"},
      {"ScalarDocument", "word\n", "invalid type: string \"word\", expected struct Front at line 1 column 1"},
      {"SequenceKey", "[a]: 1\nname: n\n", "invalid type: sequence, expected field identifier at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = read(c.text);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().text(), c.error);
  }
}

struct Flags {
  bool approve = false;
  std::map<std::string, std::string> labels;
  friend bool operator==(const Flags&, const Flags&) = default;
};

}  // namespace

template <>
struct encoding::Fields<Flags> {
  static constexpr auto value = encoding::record("Flags",
      encoding::field("approve", &Flags::approve).defaulted(),
      encoding::field("labels", &Flags::labels).defaulted());
};
template <>
struct encoding::YamlCodec<Flags> : encoding::YamlRecordCodec<Flags> {};

namespace {

json::Result<Flags> read_flags(std::string_view text) {
  auto doc = yaml::parse(text);
  if (!doc) return std::unexpected(std::move(doc).error());
  return encoding::from_yaml<Flags>(*doc);
}

TEST(YamlRecordTest, ReadsBooleansAndMapsFromText) {
  struct Case {
    std::string_view name;
    std::string_view text;
    Flags expected;
  };
  // Booleans accept true and false in lower, capitalised or upper case. Map keys and values keep
  // their written text, so on and 1.0 stay strings, and an alias is replaced by the node it names.
  const std::vector<Case> cases = {
      {"Absent", "other: 1\n", {false, {}}},
      {"LowerTrue", "approve: true\n", {true, {}}},
      {"CapitalFalse", "approve: False\n", {false, {}}},
      {"UpperTrue", "approve: TRUE\n", {true, {}}},
      {"EmptyMapKey", "labels:\n", {false, {}}},
      {"FlowMap", "labels: {a: 1, 'b': x}\n", {false, {{"a", "1"}, {"b", "x"}}}},
      {"ScalarsAsWritten", "labels:\n  1.0: 1.0\n  on: ~\n", {false, {{"1.0", "1.0"}, {"on", "~"}}}},
      {"AliasFollowed", "x: &v shared\nlabels: {k: *v}\n", {false, {{"k", "shared"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = read_flags(c.text);
    ASSERT_TRUE(value.has_value()) << value.error().text();
    EXPECT_EQ(*value, c.expected);
  }
}

TEST(YamlRecordTest, RefusesBooleansAndMapsOfTheWrongShape) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view error;
  };
  // Only unquoted true or false spellings are booleans, so 'true' and yes are refused. An empty
  // value is null for a boolean, though for a map it meant empty. Map keys are compared after
  // unquoting, so a and "a" clash, reported at column 16 where the quoted key starts.
  const std::vector<Case> cases = {
      {"QuotedTrue", "approve: 'true'\n", "invalid type: string \"true\", expected a boolean at line 1 column 10"},
      {"YesIsNotBoolean", "approve: yes\n", "invalid type: string \"yes\", expected a boolean at line 1 column 10"},
      {"Number", "approve: 1\n", "invalid type: integer `1`, expected a boolean at line 1 column 10"},
      {"EmptyBoolean", "approve:\n", "invalid type: null, expected a boolean at line 1 column 9"},
      {"NullMap", "labels: ~\n", "invalid type: null, expected a map at line 1 column 9"},
      {"ListInPlaceOfMap", "labels: [a]\n", "invalid type: sequence, expected a map at line 1 column 9"},
      {"ListValue", "labels: {a: [1]}\n", "invalid type: sequence, expected a string at line 1 column 13"},
      {"MappingKey", "labels: {? {a: 1} : b}\n", "invalid type: map, expected a string at line 1 column 12"},
      {"RepeatedMapKey", "labels:\n  a: 1\n  a: 2\n", "duplicate entry with key \"a\" at line 3 column 3"},
      {"RepeatedAfterQuoting", "labels: {a: 1, \"a\": 2}\n",
       "duplicate entry with key \"a\" at line 1 column 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = read_flags(c.text);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().text(), c.error);
  }
}

}  // namespace
}  // namespace agent_proto
