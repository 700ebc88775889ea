// The tenant and name rules shared by the schedule and webhook requests: which "tenant_id" values
// name a tenant in either mode, and which characters a created name may not hold.

#include "server/tenant_and_name.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::server {
namespace {

using agent_proto::Json;

// Each row is checked twice, once with multi_tenant off and once on, so one row fixes both
// readings of a single "tenant_id" value. For example " \n " trims to nothing: single-tenant mode
// falls back to "default", and multi-tenant mode refuses it. Trimming covers Unicode white space
// as well as ASCII, and keeps inner blanks.
TEST(ResolveTenantIdTest, TrimsATextElseDefaultsOrRequiresOne) {
  struct Case {
    std::string name;
    std::optional<Json> value;  // none: absent
    std::optional<std::string> single;  // the tenant in single-tenant mode
    std::optional<std::string> multi;   // in multi-tenant mode; none: the error
  };
  const std::vector<Case> cases = {
      {"Text", Json("acme"), "acme", "acme"},
      {"TrimmedUnicodeWhiteSpace", Json("\u3000 acme\u2029\t"), "acme", "acme"},
      {"InnerBlankKept", Json(" a b "), "a b", "a b"},
      {"ZeroWidthSpaceIsNotWhiteSpace", Json("\u200b"), "\u200b", "\u200b"},
      {"Blank", Json(" \n "), "default", std::nullopt},
      {"Empty", Json(""), "default", std::nullopt},
      {"Number", Json(7), "default", std::nullopt},
      {"Null", Json(nullptr), "default", std::nullopt},
      {"Absent", std::nullopt, "default", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An absent value reaches resolve_tenant_id as a null pointer. This is a different input from
    // the "Null" row, where a JSON null is passed by address.
    const Json* value = c.value ? &*c.value : nullptr;
    // Each mode gets a fresh config with only multi_tenant set, so no other setting carries over
    // between the two runs.
    for (const bool multi_tenant : {false, true}) {
      config::RuntimeConfig config;
      config.multi_tenant = multi_tenant;
      const auto tenant = resolve_tenant_id(config, value);
      const std::optional<std::string>& expected = multi_tenant ? c.multi : c.single;
      if (expected) {
        // The error's text is streamed only when the assertion fails, so an unexpected refusal
        // shows its own message in the output.
        ASSERT_TRUE(tenant.has_value()) << tenant.error().text();
        EXPECT_EQ(*tenant, *expected);
        continue;
      }
      // An expectation of none means the value must be refused. The refusal must carry exactly
      // this code and message and no details, whatever kind of value was refused.
      ASSERT_FALSE(tenant.has_value());
      EXPECT_EQ(tenant.error().code, agent_proto::FrameworkErrorCode::ProtoMalformedMessage);
      EXPECT_EQ(tenant.error().message, "tenant_id is required when QUELMO_MULTI_TENANT=1");
      EXPECT_FALSE(tenant.error().details.has_value());
    }
  }
}

// Slash and white space, including a space at the very end of a name, make a name illegal.
// Backslash, dots, dashes, underscores, non-Latin letters and the two escaped invisible characters
// in the legal list do not. The last two legal names are built from raw bytes and must not count
// as illegal either.
TEST(IllegalNameCharacterTest, SlashAndEveryWhiteSpaceCharacter) {
  const std::vector<std::string> illegal = {"a/b", "/", "a b", "a\tb", "a\nb", "a\u0085b", "a\u00a0b",
                                            "a\u2007b", "a\u2028b", "a\u3000b", "a\u205fb", "ab\u1680"};
  for (const auto& name : illegal) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(has_illegal_name_character(name));
  }
  const std::vector<std::string> legal = {"nightly-report", "daily_report.v2", "ä日本", "a\u200bb", "a\ufeffb",
                                          "a\\b", std::string("a\xc2") + "b", std::string("\xe3\x80") + "x"};
  for (const auto& name : legal) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(has_illegal_name_character(name));
  }
}

}  // namespace
}  // namespace agent_runtime::server
