/*
 * Builds the admin principal for local development, whose id also stands in when no org id is
 * given.
 */
#include "agent_runtime/auth/principal.hpp"

#include <utility>

namespace agent_runtime::auth {

Principal synthetic_local_dev_principal(std::optional<std::string> org_id) {
  return Principal{std::string(kLocalDevPrincipalId), std::move(org_id).value_or(std::string(kLocalDevPrincipalId)),
                   agent_auth::scope::Scope::admin};
}

}  // namespace agent_runtime::auth
