// The audit entry of an answered request: which organisation and principal it names in single-
// and multi-tenant mode, when nothing is recorded, how the request ended, and its summary.

#include "agent_runtime/audit/request_entry.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::audit {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

// In single-tenant mode the configured default organisation always wins, so SingleTenantLocalDev
// records "single-tenant" although its caller names "org-default". In multi-tenant mode the
// caller's own organisation is used, so MultiTenantCaller records "org-tenant".
TEST(RequestEntryTest, NamesTheCallerAndItsOrganisationInBothModes) {
  struct Case {
    std::string name;
    bool multi_tenant;
    std::optional<std::string> default_org_id;
    std::optional<AuditCaller> caller;
    std::optional<std::string> org_id;  // none: nothing is recorded
    std::optional<std::string> principal_id;
  };
  // The first string is the principal and the second its organisation, as the expected principal
  // "key-17" and organisation "org-tenant" show.
  const AuditCaller tenant{"key-17", "org-tenant"};
  const AuditCaller local{"local-dev", "org-default"};
  const std::vector<Case> cases = {
      {"SingleTenantCaller", false, "org-default", tenant, "org-default", "key-17"},
      {"SingleTenantLocalDev", false, "single-tenant", local, "single-tenant", "local-dev"},
      {"MultiTenantCaller", true, "org-default", tenant, "org-tenant", "key-17"},
      {"MultiTenantLocalDev", true, "org-default", local, "org-default", "local-dev"},
      {"MultiTenantWithoutPrincipal", true, "org-default", std::nullopt, "org-default", std::nullopt},
      {"SingleTenantWithoutPrincipal", false, "org-default", std::nullopt, "org-default", std::nullopt},
      {"NoDefaultOrganisation", false, std::nullopt, tenant, std::nullopt, std::nullopt},
      {"NoDefaultOrganisationMultiTenant", true, std::nullopt, tenant, std::nullopt, std::nullopt},
  };
  // Every case uses this one request, with no error and a latency of 3, so only the tenancy
  // settings and the caller change between cases.
  const AnsweredRequest request{"handle-1", "runtime.status", Json::object(), std::nullopt, 3};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entry = request_audit_entry(RequestAuditSettings{c.multi_tenant, c.default_org_id, 4096}, c.caller,
                                           request);
    // An entry exists exactly when a default organisation is configured. Without one nothing is
    // recorded in either mode, even for a caller that names its own organisation. Without a
    // caller, the default organisation is recorded with no principal.
    ASSERT_EQ(entry.has_value(), c.org_id.has_value());
    if (!entry) continue;
    EXPECT_EQ(entry->org_id, *c.org_id);
    EXPECT_EQ(entry->principal_id, c.principal_id);
    EXPECT_EQ(entry->extension_handle, "handle-1");
    EXPECT_EQ(entry->rpc_method, "runtime.status");
    EXPECT_EQ(entry->latency_ms, 3U);
  }
}

// The status is "ok" when there is no error and otherwise the error code's name. The summary is
// the params after secret redaction, written as JSON with members in sorted order ("arguments"
// before "name").
TEST(RequestEntryTest, RecordsHowTheRequestEndedAndItsSummary) {
  struct Case {
    std::string method;
    Json params;
    std::optional<FrameworkErrorCode> error;
    std::uint64_t summary_max_bytes;
    std::string status;
    std::string summary;
  };
  // The last case shows the cut: its summary keeps the first 242 bytes of the serialised params (6
  // for {"x":" plus 236 'y'), then "...<truncated>", 256 bytes in all, even with a limit of 0.
  const std::vector<Case> cases = {
      {"tool.call", Json::parse(R"({"name":"search","arguments":{"token":"t-1"}})"), std::nullopt, 4096, "ok",
       R"({"arguments":{"token":"<redacted>"},"name":"search"})"},
      {"webhook.create", Json::object(), FrameworkErrorCode::AuthorizationDenied, 4096, "AuthorizationDenied", "{}"},
      {"llm.complete", Json(nullptr), FrameworkErrorCode::BudgetHardLimit, 4096, "BudgetHardLimit", "null"},
      {"no.such_method", Json::object({{"x", std::string(300, 'y')}}), FrameworkErrorCode::InternalError, 0,
       "InternalError", R"({"x":")" + std::string(236, 'y') + "...<truncated>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const AnsweredRequest request{"h", c.method, c.params, c.error, 0};
    const auto entry = request_audit_entry(RequestAuditSettings{false, "org", c.summary_max_bytes},
                                           AuditCaller{"k", "org"}, request);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->rpc_method, c.method);
    EXPECT_EQ(entry->response_status, c.status);
    EXPECT_EQ(entry->request_summary, c.summary);
  }
}

}  // namespace
}  // namespace agent_runtime::audit
