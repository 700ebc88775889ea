#pragma once

// The caller of every live connection, by connection handle, and the scope check that the
// request method table makes before a handler runs. A connection's principal is installed once
// its registration has been accepted and stays, unchanged, until its disconnect forgets it;
// revoking or narrowing its key in the store does not reach it. The table is a sharded
// concurrent map: installs, removals and look-ups from any task proceed without a global lock.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent_auth/scope.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_runtime/auth/principal.hpp"
#include "agent_runtime/concurrent/sharded_map.hpp"

namespace agent_runtime::server {

// The caller of each connection, by connection handle.
using PrincipalTable = concurrent::ShardedMap<std::string, auth::Principal>;

// The log message of a scope check on a handle that has no principal.
inline constexpr std::string_view kNoPrincipalMessage =
    "require_scope: no principal installed for handle (handshake bug?)";

// A copy of the principal of `handle` when it satisfies `required` (`Scope::satisfies`). Errors:
// - the handle has no principal (its connection never registered or has disconnected):
//   AUTHENTICATION_FAILED "api_key rejected", after one ERROR log line with `kNoPrincipalMessage`
//   and the fields `handle` and `required_scope`;
// - the principal's scope does not satisfy `required`: AUTHORIZATION_DENIED "scope '{required}'
//   required to call this RPC; the connection's api_key has scope '{held}'" with details
//   {"principal_scope", "required_scope"}.
// Holds the handle's shard lock only while copying the principal. Thread-safe; never waits.
[[nodiscard]] std::expected<auth::Principal, agent_proto::FrameworkError> require_scope(
    const PrincipalTable& principals, std::string_view handle, agent_auth::scope::Scope required);

// The check of `require_scope` on `principal`, the principal the caller found for `handle`
// (none: the handle has none): the error, with the same log line, or none when it satisfies
// `required`. Never waits.
[[nodiscard]] std::optional<agent_proto::FrameworkError> scope_refusal(const std::optional<auth::Principal>& principal,
                                                                      std::string_view handle,
                                                                      agent_auth::scope::Scope required);

}  // namespace agent_runtime::server
