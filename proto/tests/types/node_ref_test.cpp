/*
 * Checks how a NodeRef is read from JSON and written back. A bare string becomes a worker name,
 * and an object with string "id" and "team" becomes a nested team. Every other shape fails with
 * one generic message. Reading NodeRef::Team on its own gives the specific reason instead, and
 * worker() and team() return a pointer only for the alternative the ref holds.
 */
#include "agent_proto/types/node_ref.hpp"

#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/cases.hpp"
#include "support/sources.hpp"

namespace agent_proto {

// Google Test finds this overload by argument-dependent lookup and uses it to print a failing
// value as its JSON text.
[[maybe_unused]] static void PrintTo(const NodeRef& ref, std::ostream* os) { *os << encoding::to_text(ref); }

namespace {

using test_support::expect_read;
using test_support::expect_refused;
using test_support::Source;

// Every failed NodeRef read gives this single text, whatever the cause, because it does not say
// why each alternative failed.
constexpr std::string_view kNoNodeRefMatch = "data did not match any variant of untagged enum NodeRef";

// Keys may come in any order and are written back with id first. Extra keys such as "note" are
// dropped.
TEST(NodeRefTest, ReadsWorkersAndNestedTeams) {
  expect_read<NodeRef>({
      {"Worker", Source::value, R"("summarise")", NodeRef(std::string("summarise")), R"("summarise")"},
      {"EmptyWorkerName", Source::value, R"("")", NodeRef(std::string()), R"("")"},
      {"NestedTeam", Source::value, R"({"id":"review","team":"reviewers"})",
       NodeRef(NodeRef::Team{"review", "reviewers"}), R"({"id":"review","team":"reviewers"})"},
      {"TeamBeforeId", Source::text, R"({"team":"reviewers","id":"review"})",
       NodeRef(NodeRef::Team{"review", "reviewers"}), R"({"id":"review","team":"reviewers"})"},
      {"ExtraKeyIgnored", Source::value, R"({"id":"r","team":"t","note":[1]})", NodeRef(NodeRef::Team{"r", "t"})},
  });
}

// Column 30 is the closing brace of the 30-character text, so the repeated "id" is reported only
// after the whole object is read.
TEST(NodeRefTest, AnythingElseMatchesNoVariant) {
  expect_refused<NodeRef>({
      {"Number", Source::value, "3", kNoNodeRefMatch},
      {"Null", Source::value, "null", kNoNodeRefMatch},
      {"Boolean", Source::value, "true", kNoNodeRefMatch},
      {"ArrayOfTwoTexts", Source::value, R"(["r","t"])", kNoNodeRefMatch},
      {"OnlyId", Source::value, R"({"id":"r"})", kNoNodeRefMatch},
      {"NumericTeam", Source::value, R"({"id":"r","team":1})", kNoNodeRefMatch},
      {"RepeatedIdInText", Source::text, R"({"id":"r","id":"s","team":"t"})",
       "data did not match any variant of untagged enum NodeRef at line 1 column 30"},
  });
}

// Here column 14 is the end of the second "id" key, so the team form alone reports the repeat
// where it occurs. With no fields at all, id is named first.
TEST(NodeRefTest, TeamFormAloneNamesItsVariant) {
  expect_refused<NodeRef::Team>({
      {"Array", Source::value, R"(["r","t"])", "invalid type: sequence, expected struct variant NodeRef::Team"},
      {"MissingIdFirst", Source::value, "{}", "missing field `id`"},
      {"MissingTeam", Source::value, R"({"id":"r"})", "missing field `team`"},
      {"RepeatedInText", Source::text, R"({"id":"r","id":"s"})", "duplicate field `id` at line 1 column 14"},
  });
  // A ref holding a worker returns its name from worker() and null from team().
  const NodeRef worker(std::string("w"));
  ASSERT_NE(worker.worker(), nullptr);
  EXPECT_EQ(*worker.worker(), "w");
  EXPECT_EQ(worker.team(), nullptr);
}

}  // namespace
}  // namespace agent_proto
