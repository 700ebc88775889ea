#pragma once

// The errors by which the runtime refuses a caller: here the refusal of a scope check, which the
// method table reports for a request whose principal lacks the method's scope, and registration
// reports for declarations that need more than the connection's scope. Which scope an operation
// needs is decided by the callers; this file only words the refusal.

#include "agent_auth/scope.hpp"
#include "agent_proto/error/framework_error.hpp"

namespace agent_runtime::auth {

// AUTHORIZATION_DENIED "scope '{required}' required to call this RPC; the connection's api_key
// has scope '{held}'" with the underscore names of the two scopes, details {"principal_scope":
// held, "required_scope": required} (JSON strings); not retryable. Cannot fail.
[[nodiscard]] agent_proto::FrameworkError authorization_denied(agent_auth::scope::Scope required,
                                                               agent_auth::scope::Scope held);

}  // namespace agent_runtime::auth
