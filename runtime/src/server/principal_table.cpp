#include "agent_runtime/server/principal_table.hpp"

#include <optional>
#include <utility>

#include "agent_log/dispatch.hpp"
#include "agent_runtime/auth/auth_errors.hpp"
#include "server/log_target.hpp"

namespace agent_runtime::server {

std::optional<agent_proto::FrameworkError> scope_refusal(const std::optional<auth::Principal>& principal,
                                                        std::string_view handle, agent_auth::scope::Scope required) {
  if (!principal) {
    // Requests are read only after the handshake installed the principal, so a missing one is a
    // fault of the connection's own sequence; the caller learns only that it is not admitted.
    agent_log::error(kServerLogTarget, kNoPrincipalMessage, {{"handle", handle}, {"required_scope", required.name()}});
    return auth::authentication_failed();
  }
  if (!agent_auth::scope::Scope::satisfies(principal->scope, required)) {
    return auth::authorization_denied(required, principal->scope);
  }
  return std::nullopt;
}

std::expected<auth::Principal, agent_proto::FrameworkError> require_scope(const PrincipalTable& principals,
                                                                          std::string_view handle,
                                                                          agent_auth::scope::Scope required) {
  std::optional<auth::Principal> principal = principals.find(handle);
  if (auto refusal = scope_refusal(principal, handle, required)) return std::unexpected(std::move(*refusal));
  return std::move(*principal);
}

}  // namespace agent_runtime::server
