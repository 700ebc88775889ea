/*
 * Turns an optional API key into the principal a registering connection acts as.
 * `resolve_principal` classifies the key. With no key, the `required` flag chooses between refusal
 * and the local development principal under `default_org_id`. A key that resolves has its last use
 * recorded before it is returned, and any other outcome is refused.
 */
#include "agent_runtime/server/register_authentication.hpp"

#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "agent_runtime/auth/auth_errors.hpp"
#include "agent_runtime/auth/resolve_principal.hpp"

namespace agent_runtime::server {

agent_async::Task<std::expected<auth::Principal, agent_proto::FrameworkError>> authenticate_register(
    RegisterAuthentication authentication, std::optional<std::string> api_key) {
  auth::ResolveOutcome outcome =
      co_await auth::resolve_principal(*authentication.store, *authentication.verifier, std::move(api_key));
  if (std::holds_alternative<auth::NoKey>(outcome)) {
    if (authentication.required) co_return std::unexpected(auth::authentication_required());
    co_return auth::synthetic_local_dev_principal(std::move(authentication.default_org_id));
  }
  auto* principal = std::get_if<auth::Principal>(&outcome);
  // A key that was presented and rejected never falls back to the local development principal.
  if (principal == nullptr) co_return std::unexpected(auth::authentication_failed());
  co_await auth::start_touch_last_used(authentication.store, principal->id);
  co_return std::move(*principal);
}

}  // namespace agent_runtime::server
