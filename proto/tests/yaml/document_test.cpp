/*
 * Checks the YAML reader. `parse` turns text into a tree of `Node` values: mappings keep their
 * entries in order, sequences keep their items, and scalars keep their text, quoting style and
 * one-based line and column. A failure instead yields an error whose text ends with the place of
 * the problem. The cases cover empty versus null values, repeated keys, anchors and aliases, empty
 * streams, a nesting limit of 128, a size bound on expanded alias chains, and the core-schema
 * description of scalars.
 */
#include "agent_proto/yaml/document.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_proto::yaml {
namespace {

// Returns the first entry whose key text matches, so with repeated keys the earliest one wins. On
// a miss it records a non-fatal failure and returns the mapping itself, giving the caller a valid
// reference so that later checks fail instead of crashing.
const Node& value_of(const Node& mapping, std::string_view key) {
  for (const auto& entry : mapping.entries) {
    if (entry.key.text == key) return entry.value;
  }
  ADD_FAILURE() << "no key " << key;
  return mapping;
}

TEST(YamlDocumentTest, ReadsMappingsSequencesAndScalarsWithTheirPlaces) {
  auto doc = parse("name: deploy\ncapabilities:\n  exec:\n    - git\n    - 42\n  net: [api.example.com, '443']\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  ASSERT_TRUE(doc->is_mapping());
  EXPECT_EQ(doc->position, (json::Position{1, 1}));
  ASSERT_EQ(doc->entries.size(), 2U);
  EXPECT_EQ(doc->entries[0].key.text, "name");
  EXPECT_EQ(doc->entries[0].value.text, "deploy");
  const Node& caps = value_of(*doc, "capabilities");
  ASSERT_TRUE(caps.is_mapping());
  const Node& exec = value_of(caps, "exec");
  ASSERT_TRUE(exec.is_sequence());
  ASSERT_EQ(exec.items.size(), 2U);
  EXPECT_EQ(exec.items[1].text, "42");
  EXPECT_EQ(exec.items[1].position, (json::Position{5, 7}));
  const Node& net = value_of(caps, "net");
  ASSERT_EQ(net.items.size(), 2U);
  EXPECT_EQ(net.items[1].style, ScalarStyle::single_quoted);
  EXPECT_EQ(net.items[1].text, "443");
}

TEST(YamlDocumentTest, TellsAnEmptyValueFromAnExplicitNull) {
  struct Case {
    std::string_view name;
    std::string text;
    bool empty;
    bool null;
  };
  // Here "empty" means nothing was written after the colon, which also counts as null. "~", "null"
  // and "Null" are null without being empty. Quoting keeps text a string, and "nil" is not a null
  // word.
  const std::vector<Case> cases = {
      {"NothingAfterColon", "key:\n", true, true},
      {"NothingAfterColonThenKey", "key:\nother: 1\n", true, true},
      {"Tilde", "key: ~\n", false, true},
      {"NullWord", "key: null\n", false, true},
      {"NullCapitalised", "key: Null\n", false, true},
      {"QuotedEmpty", "key: ''\n", false, false},
      {"QuotedNull", "key: \"null\"\n", false, false},
      {"Word", "key: nil\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parse(c.text);
    ASSERT_TRUE(doc.has_value()) << doc.error().text();
    const Node& value = doc->entries.at(0).value;
    EXPECT_EQ(value.is_empty(), c.empty);
    EXPECT_EQ(value.is_null(), c.null);
  }
}

TEST(YamlDocumentTest, KeepsRepeatedKeysInDocumentOrder) {
  auto doc = parse("net: [a]\nexec: []\nnet: [b]\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  ASSERT_EQ(doc->entries.size(), 3U);
  EXPECT_EQ(doc->entries[2].key.text, "net");
  EXPECT_EQ(doc->entries[2].key.position, (json::Position{3, 1}));
  EXPECT_EQ(doc->entries[2].value.items.at(0).text, "b");
}

TEST(YamlDocumentTest, AliasesStandForTheNodeTheyName) {
  // An alias is replaced by the node its anchor names, so `exec` reads as the sequence [git,
  // make]. Inside a flow sequence, `*word` becomes the scalar "curl".
  auto doc = parse("base: &tools [git, make]\nexec: *tools\none: &word curl\nlist: [*word, wget]\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  const Node& exec = value_of(*doc, "exec");
  ASSERT_TRUE(exec.is_sequence());
  ASSERT_EQ(exec.items.size(), 2U);
  EXPECT_EQ(exec.items[0].text, "git");
  const Node& list = value_of(*doc, "list");
  ASSERT_EQ(list.items.size(), 2U);
  EXPECT_EQ(list.items[0].text, "curl");
}

TEST(YamlDocumentTest, EmptyStreamIsAnEmptyScalar) {
  for (std::string_view text : {std::string_view(), std::string_view(""), std::string_view("\n"),
                                std::string_view("# only a comment\n")}) {
    SCOPED_TRACE(text);
    auto doc = parse(text);
    ASSERT_TRUE(doc.has_value()) << doc.error().text();
    EXPECT_TRUE(doc->is_empty());
  }
}

// Gives `depth` opening brackets followed by as many closing ones: depth 3 gives "[[[]]]", three
// sequences nested in each other.
std::string nested_sequences(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(YamlDocumentTest, RefusesWithThePlaceOfTheProblem) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"UnknownAlias", "exec: *missing\n", "unknown anchor `missing` at line 1 column 7"},
      {"AliasInsideItsOwnNode", "a: &x [*x]\n", "unknown anchor `x` at line 1 column 8"},
      {"TwoDocuments", "a: 1\n---\nb: 2\n", "more than one document at line 2 column 1"},
      {"TooDeep", nested_sequences(129), "recursion limit exceeded at line 1 column 129"},
      {"BadIndentation", "a:\n  b: 1\n c: 2\n",
       "did not find expected key while parsing a block mapping at line 3 column 2"},
      {"UnclosedFlow", "a: [1, 2\n",
       "did not find expected ',' or ']' while parsing a flow sequence at line 2 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parse(c.text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().text(), c.error);
  }
}

TEST(YamlDocumentTest, NestingUpToTheBoundReads) {
  // 128 nested sequences is the deepest the reader accepts; one more fails in the case above.
  auto doc = parse(nested_sequences(128));
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
}

TEST(YamlDocumentTest, AliasChainsStayWithinTheBounds) {
  // Each level names the previous one twice: the expanded tree doubles per level.
  std::string text = "l0: &l0 [x, x]\n";
  // Level i expands to 2^(i+1) copies of "x", so `l20` alone stands for 2,097,152 scalars. The
  // document is refused for its expanded size, and only the message is compared, without a place.
  for (int i = 1; i <= 20; ++i) {
    const std::string prev = "l" + std::to_string(i - 1);
    const std::string name = "l" + std::to_string(i);
    text += name + ": &" + name + " [*" + prev + ", *" + prev + "]\n";
  }
  auto doc = parse(text);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message(), "document too large");
}

TEST(YamlDocumentTest, DescribesScalarsByTheCoreSchema) {
  struct Case {
    std::string_view text;
    std::string_view described;
  };
  // Strings are shown in double quotes and other scalars in backticks. Quoting '443' keeps it a
  // string, while a plain 443 is read as an integer and -7 as a signed one.
  const std::vector<Case> cases = {
      {"v: ~", "null"},
      {"v: true", "boolean `true`"},
      {"v: 443", "integer `443`"},
      {"v: -7", "integer `-7`"},
      {"v: 1.5", "floating point `1.5`"},
      {"v: '443'", "string \"443\""},
      {"v: git", "string \"git\""},
      {"v: [a]", "sequence"},
      {"v: {a: 1}", "map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = parse(c.text);
    ASSERT_TRUE(doc.has_value()) << doc.error().text();
    EXPECT_EQ(describe(doc->entries.at(0).value).describe(), c.described);
  }
}

}  // namespace
}  // namespace agent_proto::yaml
