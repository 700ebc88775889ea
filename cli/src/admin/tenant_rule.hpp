#pragma once

// The multi-tenant switch of the administrator commands and the half of the organisation rule
// that needs no database: with the switch on, a command that works in one organisation must
// name it, since falling back to the database's default organisation would quietly act on
// another tenant's data. The other half, choosing the organisation, is `resolve_org`.

#include <expected>
#include <optional>
#include <string>

#include "agent_cli/command_error.hpp"
#include "agent_cli/environment.hpp"

namespace agent_cli {

// The environment variable of the switch.
inline constexpr std::string_view kMultiTenantVariable = "QUELMO_MULTI_TENANT";

// Whether "QUELMO_MULTI_TENANT", read through `environment`, turns the switch on: its value with
// Unicode white space trimmed from both ends and ASCII letters lower-cased is "1", "on", "yes" or
// "true". Unset, not UTF-8, or any other value (the empty one included): off. Never fails.
[[nodiscard]] bool multi_tenant_from_env(const quelmo::EnvironmentLookup& environment);

// Fails when `multi_tenant` is on and `org_id` is absent, with "QUELMO_MULTI_TENANT=1 is set,
// pass --org-id <id> explicitly (the default-org fallback is only available in single-tenant
// mode)"; succeeds otherwise. Pure.
[[nodiscard]] std::expected<void, CommandError> require_explicit_org_if_multi_tenant(
    const std::optional<std::string>& org_id, bool multi_tenant);

}  // namespace agent_cli
