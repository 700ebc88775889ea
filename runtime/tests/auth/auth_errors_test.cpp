/*
 * Checks the errors the auth layer builds for refused connections and calls. The two
 * authentication refusals carry a fixed message and no details. authorization_denied names the
 * required scope and then the held one, both in its message and in a details object. None of these
 * errors is retryable or carries partial output.
 */
#include "agent_runtime/auth/auth_errors.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::auth {
namespace {

using agent_auth::scope::Scope;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

// Each row pairs an already built error with its expected code and exact message.
TEST(AuthErrorsTest, AuthenticationRefusalsCarryNoDetails) {
  struct Case {
    std::string_view name;
    agent_proto::FrameworkError error;
    FrameworkErrorCode code;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"Required", authentication_required(), FrameworkErrorCode::AuthenticationRequired,
       "auth.required = true: every Register must carry an api_key"},
      {"Failed", authentication_failed(), FrameworkErrorCode::AuthenticationFailed, "api_key rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.code, c.code);
    EXPECT_EQ(c.error.message, c.message);
    EXPECT_FALSE(c.error.details.has_value());
    EXPECT_FALSE(c.error.retryable);
    EXPECT_FALSE(c.error.partial_output.has_value());
  }
}

TEST(AuthErrorsTest, AuthorizationDeniedNamesTheRequiredScopeThenTheHeldOne) {
  struct Case {
    Scope required;
    Scope held;
    std::string_view message;
    Json details;
  };
  // The builder formats whatever pair it is given: the second case still yields a denial for a
  // held "super_admin" against a required "admin".
  const std::vector<Case> cases = {
      {Scope::run, Scope::read, "scope 'run' required to call this RPC; the connection's api_key has scope 'read'",
       Json{{"principal_scope", "read"}, {"required_scope", "run"}}},
      {Scope::admin, Scope::super_admin,
       "scope 'admin' required to call this RPC; the connection's api_key has scope 'super_admin'",
       Json{{"principal_scope", "super_admin"}, {"required_scope", "admin"}}},
      {Scope::webhook_admin, Scope::event_publish,
       "scope 'webhook_admin' required to call this RPC; the connection's api_key has scope 'event_publish'",
       Json{{"principal_scope", "event_publish"}, {"required_scope", "webhook_admin"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto error = authorization_denied(c.required, c.held);
    EXPECT_EQ(error.code, FrameworkErrorCode::AuthorizationDenied);
    EXPECT_EQ(error.message, c.message);
    // Details hold both scope names, under "required_scope" and "principal_scope".
    EXPECT_EQ(error.details, c.details);
    EXPECT_FALSE(error.retryable);
    EXPECT_FALSE(error.partial_output.has_value());
  }
}

}  // namespace
}  // namespace agent_runtime::auth
