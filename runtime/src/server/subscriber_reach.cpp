/*
 * Builds the filter that decides which subscriber handles may receive an event of a given tenant,
 * by looking up each handle's principal and checking it against the event's owning organisation.
 */
#include "agent_runtime/server/subscriber_reach.hpp"

#include <optional>
#include <string>
#include <utility>

#include "agent_auth/scope.hpp"
#include "agent_runtime/auth/principal.hpp"
#include "agent_runtime/server/caller_tenant.hpp"
#include "agent_runtime/server/runtime_server.hpp"

namespace agent_runtime::server {

router::HandleFilter subscriber_reach(const std::shared_ptr<const RuntimeServer>& runtime, std::string_view tenant) {
  // With no runtime, or outside multi-tenant operation, the default-constructed filter is returned
  // and no handle is checked here.
  if (!runtime || !runtime->config().multi_tenant) return {};
  // An event without a tenant belongs to the default organisation; without one, only
  // "super_admin" subscribers see it.
  std::optional<std::string> owner = tenant.empty() ? runtime->default_org_id() : std::string(tenant);
  return [runtime, owner = std::move(owner)](std::string_view handle) {
    const std::optional<auth::Principal> principal = runtime->principal_for(handle);
    // A handle with no known principal is never reached.
    if (!principal) return false;
    if (!owner) return principal->scope == agent_auth::scope::Scope::super_admin;
    // The multi-tenant flag is passed as true because this point is only reached in multi-tenant
    // operation.
    return visible_to_caller(true, *principal, *owner);
  };
}

}  // namespace agent_runtime::server
