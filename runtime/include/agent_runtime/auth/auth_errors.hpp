#pragma once

// The errors by which the runtime refuses a caller: a Register without the key that the
// configuration requires, a presented key that does not authenticate, and the refusal of a
// scope check, which the method table reports for a request whose principal lacks the method's
// scope and registration reports for declarations that need more than the connection's scope,
// and the refusal of a request that names an organisation other than its caller's.
// Which outcome or scope calls for which error is decided by the callers; this file only words
// the refusals. None of them names the key or why it was rejected.

#include <string_view>

#include "agent_auth/scope.hpp"
#include "agent_proto/error/framework_error.hpp"

namespace agent_runtime::auth {

// AUTHENTICATION_REQUIRED "auth.required = true: every Register must carry an api_key"; no
// details, not retryable. Cannot fail.
[[nodiscard]] agent_proto::FrameworkError authentication_required();

// AUTHENTICATION_FAILED "api_key rejected"; no details, not retryable: the same error whether
// the key was malformed, unknown, revoked or wrong. Cannot fail.
[[nodiscard]] agent_proto::FrameworkError authentication_failed();

// AUTHORIZATION_DENIED "scope '{required}' required to call this RPC; the connection's api_key
// has scope '{held}'" with the underscore names of the two scopes, details {"principal_scope":
// held, "required_scope": required} (JSON strings); not retryable. Cannot fail.
[[nodiscard]] agent_proto::FrameworkError authorization_denied(agent_auth::scope::Scope required,
                                                               agent_auth::scope::Scope held);

// AUTHORIZATION_DENIED "tenant '{tenant}' is not the caller's organisation", details
// {"tenant_id": tenant} (a JSON string): a request named an organisation that its caller's
// principal does not belong to. Not retryable. Cannot fail.
[[nodiscard]] agent_proto::FrameworkError tenant_denied(std::string_view tenant);

}  // namespace agent_runtime::auth
