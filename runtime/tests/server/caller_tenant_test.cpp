// The organisation a request acts for: nothing checked in single-tenant operation; in
// multi-tenant operation the caller's own organisation, another one refused unless the caller
// holds "super_admin" ("admin" does not cross), and records of other organisations hidden.

#include "agent_runtime/server/caller_tenant.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::server {
namespace {

using agent_auth::scope::Scope;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

// All three callers belong to "org-a" and differ only in scope, so each case shows what the scope
// alone changes.
const auth::Principal kRunner{"key-1", "org-a", Scope::run};
const auth::Principal kAdmin{"key-2", "org-a", Scope::admin};
const auth::Principal kSuper{"key-3", "org-a", Scope::super_admin};

TEST(CallerTenantTest, ChoosesTheTenantARequestActsFor) {
  struct Case {
    std::string_view name;
    bool multi_tenant;
    auth::Principal caller;
    std::optional<std::string_view> named;
    std::optional<std::string> tenant;  // none: refused
    std::optional<std::string> filter;  // the listing filter for the same request
    // Filter refusal needs its own flag because a filter of std::nullopt is a valid answer meaning
    // no restriction, as in OnNothingNamedBySuperAdmin.
    bool filter_refused = false;
  };
  // With nothing named, single-tenant operation acts for the fallback "default" and lists
  // unfiltered. A super_admin in multi-tenant operation acts for its own organisation but lists
  // every organisation. An empty name passes through only when multi-tenant operation is off.
  const std::vector<Case> cases = {
      {"OffNamedOther", false, kRunner, "org-b", "org-b", "org-b"},
      {"OffNothingNamed", false, kRunner, std::nullopt, "default", std::nullopt},
      {"OffEmptyName", false, kRunner, "", "", ""},
      {"OnNothingNamed", true, kRunner, std::nullopt, "org-a", "org-a"},
      {"OnOwnNamed", true, kRunner, "org-a", "org-a", "org-a"},
      {"OnOtherNamed", true, kRunner, "org-b", std::nullopt, std::nullopt, true},
      {"OnOtherNamedByAdmin", true, kAdmin, "org-b", std::nullopt, std::nullopt, true},
      {"OnEmptyName", true, kAdmin, "", std::nullopt, std::nullopt, true},
      {"OnOtherNamedBySuperAdmin", true, kSuper, "org-b", "org-b", "org-b"},
      {"OnNothingNamedBySuperAdmin", true, kSuper, std::nullopt, "org-a", std::nullopt},
      {"OnNothingNamedByAdmin", true, kAdmin, std::nullopt, "org-a", "org-a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "default" is the fallback tenant, and only OffNothingNamed gets it.
    const auto tenant = caller_tenant(c.multi_tenant, c.caller, c.named, "default");
    const auto filter = caller_tenant_filter(c.multi_tenant, c.caller, c.named);
    if (c.tenant) {
      ASSERT_TRUE(tenant.has_value()) << tenant.error().text();
      EXPECT_EQ(*tenant, *c.tenant);
    }
    if (!c.filter_refused) {
      ASSERT_TRUE(filter.has_value()) << filter.error().text();
      EXPECT_EQ(*filter, c.filter);
    }
    // Any case that gets past this line expects both calls refused, with identical errors that
    // name the requested tenant.
    if (c.tenant && !c.filter_refused) continue;
    ASSERT_FALSE(tenant.has_value());
    ASSERT_FALSE(filter.has_value());
    for (const auto* error : {&tenant.error(), &filter.error()}) {
      EXPECT_EQ(error->code, FrameworkErrorCode::AuthorizationDenied);
      // Dereferencing named is sound here because every refused case names a tenant, including the
      // empty one.
      EXPECT_EQ(error->message, "tenant '" + std::string(*c.named) + "' is not the caller's organisation");
      EXPECT_EQ(error->details, (Json{{"tenant_id", *c.named}}));
      EXPECT_FALSE(error->retryable);
    }
  }
}

TEST(CallerTenantTest, RecordsOfOtherOrganisationsReadAsAbsent) {
  struct Case {
    std::string_view name;
    bool multi_tenant;
    auth::Principal caller;
    std::string_view owner;
    bool visible;
  };
  // Visibility follows the same rule as the tenant choice. An empty owner matches no organisation,
  // so an admin cannot see it in multi-tenant operation, while a super_admin sees other
  // organisations' records.
  const std::vector<Case> cases = {
      {"OffOther", false, kRunner, "org-b", true},  {"OnOwn", true, kRunner, "org-a", true},
      {"OnOther", true, kRunner, "org-b", false},   {"OnOtherForAdmin", true, kAdmin, "org-b", false},
      {"OnOtherForSuperAdmin", true, kSuper, "org-b", true}, {"OnEmptyOwner", true, kAdmin, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(visible_to_caller(c.multi_tenant, c.caller, c.owner), c.visible);
  }
}

}  // namespace
}  // namespace agent_runtime::server
