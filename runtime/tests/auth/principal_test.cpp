/*
 * Checks that the synthetic local-development principal always has the id "local-dev" and admin
 * scope, and belongs to the given default organisation or, when none is given, to an organisation
 * also named "local-dev".
 */
#include "agent_runtime/auth/principal.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::auth {
namespace {

using agent_auth::scope::Scope;

TEST(PrincipalTest, LocalDevelopmentPrincipalIsAdminOfTheDefaultOrganisation) {
  struct Case {
    std::string_view name;
    std::optional<std::string> default_org;
    std::string org_id;
  };
  const std::vector<Case> cases = {
      {"WithDefaultOrganisation", "9b2f6c1e-0d0c-4a57-a9f4-2f1b7d3c8e11", "9b2f6c1e-0d0c-4a57-a9f4-2f1b7d3c8e11"},
      {"SingleTenant", "single-tenant", "single-tenant"},
      {"WithoutDefaultOrganisation", std::nullopt, "local-dev"},
  };
  for (const auto& c : cases) {
    // All cases share one assertion, so the trace names the case that failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(synthetic_local_dev_principal(c.default_org), (Principal{"local-dev", c.org_id, Scope::admin}));
  }
}

}  // namespace
}  // namespace agent_runtime::auth
