/*
 * Tests how Permissions is read from an object or a positional array, including exact refusals for
 * wrong shapes. The first two tests run table-driven cases through read_from with a source kind.
 * The last test checks that writing leaves out empty lists and that the trimmed form reads back
 * equal.
 */
#include "agent_proto/capability/permissions.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/sources.hpp"

namespace agent_proto {
namespace {

using test_support::read_from;
using test_support::Source;

TEST(PermissionsTest, ReadsObjectAndArrayForms) {
  struct Case {
    std::string_view name;
    Source source;
    std::string_view input;
    Permissions expected;
  };
  // Lists keep their order and duplicates. Unknown keys are skipped case sensitively: FS_PATHS is
  // ignored even though its value is not a list. The array form fills lists by position with
  // fs_paths first and network second, so missing lists stay empty.
  const std::vector<Case> cases = {
      {"EmptyObject", Source::value, "{}", {}},
      {"OrderAndDuplicatesKept", Source::text, R"({"network":["b.example","a.example","b.example"]})",
       {{}, {"b.example", "a.example", "b.example"}, {}}},
      {"UnknownKeysSkipped", Source::value, R"({"fs_paths":["/data/*"],"FS_PATHS":1,"other":{}})",
       {{"/data/*"}, {}, {}}},
      {"ArrayFormTwoLists", Source::value, R"([["/tmp"],["*"]])", {{"/tmp"}, {"*"}, {}}},
      {"ArrayFormEmpty", Source::text, "[]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_from<Permissions>(c.source, c.input);
    // ASSERT ends the case before a failed result is dereferenced and prints the reader's error
    // text.
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, c.expected);
  }
}

TEST(PermissionsTest, RefusesWrongShapes) {
  struct Case {
    std::string_view name;
    Source source;
    std::string_view input;
    std::string_view error;
  };
  // A null list is refused rather than read as empty. A four-element array is refused because it
  // is one more than the struct's fields.
  const std::vector<Case> cases = {
      {"NullList", Source::value, R"({"fs_paths":null})", "invalid type: null, expected a sequence"},
      {"TextInPlaceOfList", Source::value, R"({"network":"*"})",
       "invalid type: string \"*\", expected a sequence"},
      {"NonTextElement", Source::value, R"({"env_vars":[1]})", "invalid type: integer `1`, expected a string"},
      {"NotAnObject", Source::value, "5", "invalid type: integer `5`, expected struct Permissions"},
      {"ArrayTooLong", Source::value, "[[],[],[],[]]", "invalid length 4, expected fewer elements in array"},
      {"DuplicateKeyInText", Source::text, R"({"network":[],"network":[]})", "duplicate field `network` at line 1 column 23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_from<Permissions>(c.source, c.input);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text(), c.error);
  }
}

// Empty lists are left out on write, so a default Permissions writes as {}. Reading the trimmed
// form back restores the missing lists as empty, so the equality holds.
TEST(PermissionsTest, WritesOnlyNonEmptyListsAndReadsBack) {
  const Permissions only_network{{}, {"a.example", "*.b.example"}, {}};
  EXPECT_EQ(json::dump(encoding::to_json(only_network)), R"({"network":["a.example","*.b.example"]})");
  EXPECT_EQ(encoding::to_text(Permissions{}), "{}");
  auto back = encoding::from_json<Permissions>(encoding::to_json(only_network));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, only_network);
}

}  // namespace
}  // namespace agent_proto
