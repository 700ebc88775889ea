/*
 * Builds the framework errors the auth layer returns: a missing or rejected api key, a scope too
 * low for an RPC, and a tenant other than the caller's organisation.
 */
#include "agent_runtime/auth/auth_errors.hpp"

#include <string>

namespace agent_runtime::auth {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

FrameworkError authentication_required() {
  return FrameworkError(FrameworkErrorCode::AuthenticationRequired,
                        "auth.required = true: every Register must carry an api_key");
}

FrameworkError authentication_failed() {
  return FrameworkError(FrameworkErrorCode::AuthenticationFailed, "api_key rejected");
}

// Both scope names go into the message and also into details as required_scope and
// principal_scope, so clients can read them without parsing the text.
FrameworkError authorization_denied(agent_auth::scope::Scope required, agent_auth::scope::Scope held) {
  const std::string required_name(required.name());
  const std::string held_name(held.name());
  return FrameworkError(FrameworkErrorCode::AuthorizationDenied,
                        "scope '" + required_name + "' required to call this RPC; the connection's api_key has scope '" +
                            held_name + "'")
      .with_details(Json{{"required_scope", required_name}, {"principal_scope", held_name}});
}

// A tenant mismatch reuses the AuthorizationDenied code and is told apart only by its message and
// the tenant_id detail.
FrameworkError tenant_denied(std::string_view tenant) {
  return FrameworkError(FrameworkErrorCode::AuthorizationDenied,
                        "tenant '" + std::string(tenant) + "' is not the caller's organisation")
      .with_details(Json{{"tenant_id", tenant}});
}

}  // namespace agent_runtime::auth
