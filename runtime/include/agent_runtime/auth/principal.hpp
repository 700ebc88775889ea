#pragma once

// The authenticated caller of one connection: the API key that authenticated it, the
// organisation that key belongs to and the scope it grants. The server makes one when a
// connection registers and keeps it, unchanged, until the connection ends; later scope checks
// read it. Revoking or rotating the key does not reach a principal already made. When a
// connection registers without a key and authentication is not required, it gets the local
// development principal instead.

#include <optional>
#include <string>
#include <string_view>

#include "agent_auth/scope.hpp"

namespace agent_runtime::auth {

// The id and, without a default organisation, the organisation of the local development
// principal.
inline constexpr std::string_view kLocalDevPrincipalId = "local-dev";

struct Principal {
  // The id of the API key that authenticated the connection; "local-dev" for the local
  // development principal.
  std::string id;
  // The organisation of the key; the handlers that work per organisation use it.
  std::string org_id;
  // The key's scope.
  agent_auth::scope::Scope scope = agent_auth::scope::Scope::read;

  friend bool operator==(const Principal&, const Principal&) = default;
};

// The local development principal: id "local-dev", scope admin, and organisation `org_id` (the
// server's default organisation) or "local-dev" when none is given. Cannot fail.
[[nodiscard]] Principal synthetic_local_dev_principal(std::optional<std::string> org_id);

}  // namespace agent_runtime::auth
