/*
 * Checks Sandbox, five string lists in the order fs_read, fs_write, net, exec and env. They are
 * read from JSON and from the capabilities mapping of YAML front matter. Each list defaults to
 * empty, keeps order and duplicates, and is written only when non-empty. YAML errors give the line
 * and column of the node at fault. summary() renders the non-empty lists for display, and
 * SandboxOverride::as_sandbox() copies its lists across one for one.
 */
#include "agent_proto/types/sandbox.hpp"

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/yaml/document.hpp"
#include "support/cases.hpp"
#include "support/sources.hpp"

namespace agent_proto {

// Lets Google Test print a failing Sandbox as its JSON text.
[[maybe_unused]] static void PrintTo(const Sandbox& sandbox, std::ostream* os) { *os << encoding::to_text(sandbox); }

namespace {

using test_support::expect_read;
using test_support::expect_refused;
using test_support::Source;

// Builds a Sandbox positionally in field order.
Sandbox sandbox_of(std::vector<std::string> fs_read, std::vector<std::string> fs_write, std::vector<std::string> net,
             std::vector<std::string> exec, std::vector<std::string> env) {
  return Sandbox{std::move(fs_read), std::move(fs_write), std::move(net), std::move(exec), std::move(env)};
}

// In a parsed value a repeated key keeps its last value, whereas the same text read directly is
// refused below. A positional array may hold fewer than five lists, and the lists it leaves out
// stay empty.
TEST(SandboxTest, ReadsJsonAndWritesOnlyNonEmptyLists) {
  expect_read<Sandbox>({
      {"EmptyObject", Source::value, "{}", Sandbox{}, "{}"},
      {"OnlyNet", Source::value, R"({"net":["api.example.com:443"]})", sandbox_of({}, {}, {"api.example.com:443"}, {}, {}),
       R"({"net":["api.example.com:443"]})"},
      {"UnknownKeySkipped", Source::value, R"({"gpu":true,"net":["*"]})", sandbox_of({}, {}, {"*"}, {}, {})},
      {"OrderAndDuplicatesKept", Source::text, R"({"fs_read":["/b","/a","/b"],"exec":["git"]})",
       sandbox_of({"/b", "/a", "/b"}, {}, {}, {"git"}, {}), R"({"exec":["git"],"fs_read":["/b","/a","/b"]})"},
      {"OneEmptyText", Source::value, R"({"env":[""]})", sandbox_of({}, {}, {}, {}, {""}), R"({"env":[""]})"},
      {"ArrayOfTwoLists", Source::value, R"([["/data"],["/tmp"]])", sandbox_of({"/data"}, {"/tmp"}, {}, {}, {})},
      {"ArrayOfFive", Source::value, R"([[],[],[],[],["HOME"]])", sandbox_of({}, {}, {}, {}, {"HOME"})},
      {"RepeatedKeyInValueKeepsLast", Source::value, R"({"exec":["a"],"exec":["b"]})", sandbox_of({}, {}, {}, {"b"}, {})},
  });
}

// Null for a list is refused rather than read as empty. The text reader reports column 20, the end
// of the second "exec" key, while buffered text sees the repeat but gives no position. A
// six-element array gets a different message from a value than from buffered content.
TEST(SandboxTest, RefusesJsonWithExactTexts) {
  expect_refused<Sandbox>({
      {"NullList", Source::value, R"({"fs_read":null})", "invalid type: null, expected a sequence"},
      {"SingleText", Source::value, R"({"fs_read":"/data"})", R"(invalid type: string "/data", expected a sequence)"},
      {"NumberElement", Source::value, R"({"net":[443]})", "invalid type: integer `443`, expected a string"},
      {"RepeatedKeyInText", Source::text, R"({"exec":["a"],"exec":["b"]})",
       "duplicate field `exec` at line 1 column 20"},
      {"RepeatedKeyInBufferedText", Source::buffered_text, R"({"exec":["a"],"exec":["b"]})", "duplicate field `exec`"},
      {"ArrayOfSix", Source::value, "[[],[],[],[],[],[]]", "invalid length 6, expected fewer elements in array"},
      {"ArrayOfSixBuffered", Source::buffered, "[[],[],[],[],[],[]]",
       "invalid length 6, expected 5 elements in sequence"},
      {"Text", Source::value, R"("net")", R"(invalid type: string "net", expected struct Sandbox)"},
  });
}

// Parses the YAML and decodes the value of the first top-level "capabilities" entry. A YAML parse
// error is returned unchanged. If the entry is missing, the helper records a test failure and
// returns an empty Sandbox so the caller's checks still run.
json::Result<Sandbox> from_front_matter(std::string_view text) {
  auto doc = yaml::parse(text);
  if (!doc) return std::unexpected(std::move(doc).error());
  for (const auto& entry : doc->entries) {
    if (entry.key.text == "capabilities") return encoding::from_yaml<Sandbox>(entry.value);
  }
  ADD_FAILURE() << "no capabilities in " << text;
  return Sandbox{};
}

TEST(SandboxTest, ReadsTheCapabilitiesOfSkillFrontMatter) {
  struct Case {
    std::string_view name;
    std::string_view text;
    Sandbox expected;
  };
  // A YAML key with no value, such as "net:", reads as an empty list, yet "~" and "null" are
  // refused below. Scalars like 42 and true become their written text. Keys match exactly, so
  // FS_READ is skipped as unknown, while a quoted "env" matches. Anchors are resolved both for a
  // whole list and for one element.
  const std::vector<Case> cases = {
      {"EmptyValueIsEmptyList", "name: s\ncapabilities:\n  net:\n  exec: [git]\n", sandbox_of({}, {}, {}, {"git"}, {})},
      {"ScalarsTakenAsWritten", "capabilities:\n  exec:\n    - git\n    - 42\n    - true\n",
       sandbox_of({}, {}, {}, {"git", "42", "true"}, {})},
      {"CapitalisedKeySkipped", "capabilities:\n  FS_READ: [/etc]\n  fs_write: ['/tmp/out']\n",
       sandbox_of({}, {"/tmp/out"}, {}, {}, {})},
      {"QuotedKeyMatches", "capabilities:\n  \"env\": [HOME, PATH]\n", sandbox_of({}, {}, {}, {}, {"HOME", "PATH"})},
      {"AliasForAList", "base: &paths [/data, /srv]\ncapabilities:\n  fs_read: *paths\n  fs_write: *paths\n",
       sandbox_of({"/data", "/srv"}, {"/data", "/srv"}, {}, {}, {})},
      {"AliasForAnElement", "host: &h api.example.com\ncapabilities:\n  net: [*h, other.example.com]\n",
       sandbox_of({}, {}, {"api.example.com", "other.example.com"}, {}, {})},
      {"EmptyMapping", "capabilities: {}\n", Sandbox{}},
      {"UnknownKeysSkippedWithTheirValues", "capabilities:\n  gpu: {count: 2}\n  net: [a]\n",
       sandbox_of({}, {}, {"a"}, {}, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = from_front_matter(c.text);
    ASSERT_TRUE(value.has_value()) << value.error().text();
    EXPECT_EQ(*value, c.expected);
  }
}

TEST(SandboxTest, RefusesFrontMatterWithThePlaceOfTheNode) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"ExplicitNull", "capabilities:\n  net: ~\n", "invalid type: null, expected a sequence at line 2 column 8"},
      {"NullWord", "capabilities:\n  net: null\n", "invalid type: null, expected a sequence at line 2 column 8"},
      {"SingleWord", "capabilities:\n  exec: git\n",
       "invalid type: string \"git\", expected a sequence at line 2 column 9"},
      {"Number", "capabilities:\n  net: 443\n", "invalid type: integer `443`, expected a sequence at line 2 column 8"},
      {"MappingInPlaceOfList", "capabilities:\n  env: {HOME: 1}\n",
       "invalid type: map, expected a sequence at line 2 column 8"},
      {"NestedList", "capabilities:\n  exec:\n    - [git, status]\n",
       "invalid type: sequence, expected a string at line 3 column 7"},
      {"RepeatedKey", "capabilities:\n  net: [a]\n  exec: []\n  net: [b]\n",
       "duplicate field `net` at line 4 column 3"},
      {"NotAMapping", "capabilities: [net]\n", "invalid type: sequence, expected struct Sandbox at line 1 column 15"},
      {"EmptyCapabilities", "capabilities:\n", "invalid type: null, expected struct Sandbox at line 1 column 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = from_front_matter(c.text);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().text(), c.error);
  }
}

// Each non-empty list becomes one line: two spaces, its name, ": " and its items joined by ", ",
// in field order. Items are copied without escaping, so commas and newlines inside them pass
// through.
TEST(SandboxTest, SummaryListsNonEmptyListsInFieldOrder) {
  struct Case {
    std::string_view name;
    Sandbox sandbox;
    std::string_view summary;
  };
  const std::vector<Case> cases = {
      {"Nothing", Sandbox{}, "  (no capabilities declared)\n"},
      {"ReadAndExec", sandbox_of({"/data", "/srv"}, {}, {}, {"git"}, {}), "  fs_read: /data, /srv\n  exec: git\n"},
      {"AllFive", sandbox_of({"r"}, {"w"}, {"n"}, {"x"}, {"e"}),
       "  fs_read: r\n  fs_write: w\n  net: n\n  exec: x\n  env: e\n"},
      {"OneEmptyText", sandbox_of({}, {}, {""}, {}, {}), "  net: \n"},
      {"ItemsCopiedUnchanged", sandbox_of({}, {}, {}, {"a, b", "c\nd"}, {}), "  exec: a, b, c\nd\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.sandbox.summary(), c.summary);
  }
  // 29 is the two leading spaces, the 26 characters in parentheses and the newline.
  EXPECT_EQ(Sandbox{}.summary().size(), 29U);
}

// Each list of the override lands in the same-named Sandbox list, duplicates included.
TEST(SandboxTest, OverrideBecomesASandboxListForList) {
  EXPECT_EQ(SandboxOverride{}.as_sandbox(), Sandbox{});
  const SandboxOverride only_exec{{}, {}, {}, {"git"}, {}};
  EXPECT_EQ(only_exec.as_sandbox(), sandbox_of({}, {}, {}, {"git"}, {}));
  const SandboxOverride every{{"r1", "r2"}, {"w"}, {"n"}, {"x"}, {"e1", "e1"}};
  EXPECT_EQ(every.as_sandbox(), sandbox_of({"r1", "r2"}, {"w"}, {"n"}, {"x"}, {"e1", "e1"}));
}

}  // namespace
}  // namespace agent_proto
