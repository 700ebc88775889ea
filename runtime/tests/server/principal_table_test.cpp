// The scope check before a handler runs: every pair of a held scope and a scope that some
// request method requires, with the exact refusal and its details, and a handle that has no
// principal, which is refused and logged once.

#include "agent_runtime/server/principal_table.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_runtime/server/method_scopes.hpp"
#include "support/log_capture.hpp"

namespace agent_runtime::server {
namespace {

using agent_auth::scope::Scope;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

// The scopes some method requires, in the column order of the grants below.
constexpr std::array<Scope, 7> kRequired{Scope::read,           Scope::run,           Scope::webhook_admin,
                                         Scope::event_publish,  Scope::schedule_admin, Scope::conversation_admin,
                                         Scope::admin};

TEST(RequireScopeTest, GrantsEachHeldScopeExactlyTheRequiredScopesItCovers) {
  // One row per held scope: '1' where it covers the required scope of that column.
  struct Row {
    Scope held;
    std::string_view covers;
  };
  const std::vector<Row> rows = {
      {Scope::read, "1000000"},           {Scope::run, "1100000"},
      {Scope::webhook_admin, "1110000"},  {Scope::event_publish, "1101000"},
      {Scope::event_subscribe, "1100000"}, {Scope::schedule_admin, "1100100"},
      {Scope::conversation_admin, "1100010"}, {Scope::admin, "1111111"},
      {Scope::super_admin, "1111110"},
  };
  // Every scope the method table uses is a column here.
  for (const MethodScope& method : kMethodScopes) {
    EXPECT_NE(std::find(kRequired.begin(), kRequired.end(), method.scope), kRequired.end()) << method.name;
  }
  PrincipalTable principals;
  for (const Row& row : rows) {
    const std::string handle = "conn-" + std::string(row.held.name());
    principals.insert_or_assign(handle, auth::Principal{"key-" + handle, "org-1", row.held});
    for (std::size_t column = 0; column < kRequired.size(); ++column) {
      const Scope required = kRequired[column];
      SCOPED_TRACE(std::string(row.held.name()) + " for " + std::string(required.name()));
      const auto checked = require_scope(principals, handle, required);
      if (row.covers[column] == '1') {
        ASSERT_TRUE(checked.has_value()) << checked.error().text();
        EXPECT_EQ(*checked, (auth::Principal{"key-" + handle, "org-1", row.held}));
        continue;
      }
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().code, FrameworkErrorCode::AuthorizationDenied);
      EXPECT_EQ(checked.error().message, "scope '" + std::string(required.name()) +
                                             "' required to call this RPC; the connection's api_key has scope '" +
                                             std::string(row.held.name()) + "'");
      EXPECT_EQ(checked.error().details,
                (Json{{"principal_scope", row.held.name()}, {"required_scope", required.name()}}));
      EXPECT_FALSE(checked.error().retryable);
    }
  }
}

TEST(RequireScopeTest, HandleWithoutPrincipalIsRejectedAndLoggedOnce) {
  agent_proto::test_support::LogCapture logs;
  PrincipalTable principals;
  principals.insert_or_assign("conn-1", auth::Principal{"key-1", "org-1", Scope::admin});
  principals.erase("conn-1");

  const auto checked = require_scope(principals, "conn-1", Scope::run);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().code, FrameworkErrorCode::AuthenticationFailed);
  EXPECT_EQ(checked.error().message, "api_key rejected");
  EXPECT_EQ(checked.error().details, std::nullopt);
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].level, agent_log::Level::error);
  EXPECT_EQ(lines[0].text,
            "require_scope: no principal installed for handle (handshake bug?) handle=conn-1 required_scope=run");
}

}  // namespace
}  // namespace agent_runtime::server
