/*
 * Tests the scope helpers. is_within_reach holds exactly when the candidate scope is a prefix of
 * the consumer scope, the empty scope included. names_text and scopes_text render name lists and
 * lists of scopes as bracketed, quoted items separated by a comma and a space. scopes_json gives
 * the same nesting as JSON.
 */
#include "agent_dag/closure/scope.hpp"

#include <gtest/gtest.h>

#include "support/json_text.hpp"

namespace agent_dag::closure {
namespace {

TEST(ScopeTest, WithinReachMeansPrefix) {
  struct Case {
    std::string_view name;
    Scope candidate;
    Scope consumer;
    bool within;
  };
  // A sibling differs at its second name, and a candidate longer than the consumer can never be
  // its prefix.
  const std::vector<Case> cases = {
      {"EmptyReachesEmpty", {}, {}, true},
      {"EmptyReachesAny", {}, {"R", "T1"}, true},
      {"Equal", {"R", "T1"}, {"R", "T1"}, true},
      {"Prefix", {"R"}, {"R", "T1", "X"}, true},
      {"Sibling", {"R", "T2"}, {"R", "T1", "X"}, false},
      {"Longer", {"R", "T1"}, {"R"}, false},
      {"SameLengthDifferent", {"S"}, {"R"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_within_reach(c.candidate, c.consumer), c.within);
  }
}

TEST(ScopeTest, ListTexts) {
  EXPECT_EQ(names_text({}), "[]");
  EXPECT_EQ(names_text({"R"}), R"(["R"])");
  EXPECT_EQ(names_text({"R", "T1"}), R"(["R", "T1"])");
  EXPECT_EQ(scopes_text({}), "[]");
  EXPECT_EQ(scopes_text({{"R", "T1"}, {"R", "T2"}}), R"([["R", "T1"], ["R", "T2"]])");
  EXPECT_EQ(scopes_text({{}, {"R"}}), R"([[], ["R"]])");
  EXPECT_EQ(scopes_json({{}, {"R", "T1"}}), test_support::read_json(R"([[],["R","T1"]])"));
}

}  // namespace
}  // namespace agent_dag::closure
