#include "agent_auth/scope.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_auth::scope {

// Test failures name scopes, not their codes.
void PrintTo(const Scope& scope, std::ostream* out) { *out << scope.name(); }

namespace {

// Codes run 0 to 8 in declaration order. Ranks group the scopes: read 0, run 1, the five feature
// scopes 2, admin 3, super_admin 4.
TEST(ScopeTest, ScopesHaveCodeRankAndName) {
  struct Case {
    Scope scope;
    std::uint8_t code;
    std::uint8_t rank;
    std::string_view name;
  };
  const std::vector<Case> cases = {
      {Scope::read, 0, 0, "read"},
      {Scope::run, 1, 1, "run"},
      {Scope::webhook_admin, 2, 2, "webhook_admin"},
      {Scope::event_publish, 3, 2, "event_publish"},
      {Scope::event_subscribe, 4, 2, "event_subscribe"},
      {Scope::schedule_admin, 5, 2, "schedule_admin"},
      {Scope::conversation_admin, 6, 2, "conversation_admin"},
      {Scope::admin, 7, 3, "admin"},
      {Scope::super_admin, 8, 4, "super_admin"},
  };
  // The table must list every scope in `kAllScopes` order, so adding a scope without extending it
  // fails here.
  ASSERT_EQ(cases.size(), kAllScopes.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kAllScopes[i], c.scope);
    EXPECT_EQ(c.scope.code(), c.code);
    EXPECT_EQ(c.scope.rank(), c.rank);
    EXPECT_EQ(c.scope.name(), c.name);
    // Every name parses back to its own scope.
    EXPECT_EQ(Scope::parse(c.name), c.scope);
  }
}

TEST(ScopeTest, ParsesExactTextsOnly) {
  struct Case {
    std::string_view text;
    std::optional<Scope> scope;
  };
  // Only the five feature scopes have colon aliases. Matching is exact, so case differences,
  // surrounding spaces, extra separators and an embedded NUL all fail.
  const std::vector<Case> cases = {
      {"webhook:admin", Scope::webhook_admin},
      {"event:publish", Scope::event_publish},
      {"event:subscribe", Scope::event_subscribe},
      {"schedule:admin", Scope::schedule_admin},
      {"conversation:admin", Scope::conversation_admin},
      {"super:admin", std::nullopt},
      {"Admin", std::nullopt},
      {"READ", std::nullopt},
      {" read", std::nullopt},
      {"read ", std::nullopt},
      {"", std::nullopt},
      {"run:", std::nullopt},
      {"event-publish", std::nullopt},
      {"webhook:admin:", std::nullopt},
      {std::string_view("read\0", 5), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(Scope::parse(c.text), c.scope);
  }
}

// Read is satisfied by everything and run by everything except read. Each feature scope is
// satisfied only by itself, admin or super_admin. Admin and super_admin satisfy only themselves,
// so super_admin does not cover admin.
TEST(ScopeTest, SatisfiesFollowsTheWholeMatrix) {
  // Row: the required scope; columns: the granted scope in code order (read .. super_admin).
  const std::vector<std::vector<int>> matrix = {
      /* read               */ {1, 1, 1, 1, 1, 1, 1, 1, 1},
      /* run                */ {0, 1, 1, 1, 1, 1, 1, 1, 1},
      /* webhook_admin      */ {0, 0, 1, 0, 0, 0, 0, 1, 1},
      /* event_publish      */ {0, 0, 0, 1, 0, 0, 0, 1, 1},
      /* event_subscribe    */ {0, 0, 0, 0, 1, 0, 0, 1, 1},
      /* schedule_admin     */ {0, 0, 0, 0, 0, 1, 0, 1, 1},
      /* conversation_admin */ {0, 0, 0, 0, 0, 0, 1, 1, 1},
      /* admin              */ {0, 0, 0, 0, 0, 0, 0, 1, 0},
      /* super_admin        */ {0, 0, 0, 0, 0, 0, 0, 0, 1},
  };
  for (const Scope required : kAllScopes) {
    for (const Scope granted : kAllScopes) {
      SCOPED_TRACE(std::string(granted.name()) + " granted, " + std::string(required.name()) + " required");
      // Rows are indexed by the required scope's code and columns by the granted scope's code, so
      // the matrix layout depends on code order.
      EXPECT_EQ(Scope::satisfies(granted, required), matrix[required.code()][granted.code()] == 1);
    }
  }
}

}  // namespace
}  // namespace agent_auth::scope
