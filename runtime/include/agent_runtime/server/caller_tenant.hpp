#pragma once

// The organisation a request acts for, decided from the caller's principal, for every handler
// that names a tenant (approvals, runs, sessions, conversations, schedules, webhooks, events).
// In single-tenant operation (`multi_tenant` off) nothing is checked: the handler's own rule
// (its parameter, else its default) decides. In multi-tenant operation the tenant is the
// caller's organisation: a parameter naming another organisation is refused, never silently
// replaced, unless the caller holds "super_admin", the one scope that crosses organisations
// ("admin" does not); and a record of another organisation, looked up by its id, reads as
// absent. A handler's own refusal of a missing tenant parameter comes before these checks.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent_proto/error/framework_error.hpp"
#include "agent_runtime/auth/principal.hpp"

namespace agent_runtime::server {

// The tenant a request acts for. `named` is the tenant its parameter names, as the handler read
// it (trimmed where the handler trims), or none; `fallback` is the handler's tenant when none
// is named in single-tenant operation.
// - `multi_tenant` off: `named`, else `fallback`.
// - on: `named` absent or equal to the caller's organisation: the caller's organisation; `named`
//   another organisation: that organisation for a "super_admin" caller, otherwise the error
//   AUTHORIZATION_DENIED "tenant '{named}' is not the caller's organisation" (details
//   {"tenant_id"}).
// Never waits; thread-safe.
[[nodiscard]] std::expected<std::string, agent_proto::FrameworkError> caller_tenant(
    bool multi_tenant, const auth::Principal& caller, std::optional<std::string_view> named, std::string_view fallback);

// The tenant filter of a listing, none meaning every tenant. `named` is the filter its
// parameter names, or none.
// - `multi_tenant` off: `named`.
// - on: `named` checked as by `caller_tenant`; without one, the caller's organisation, or every
//   tenant (none) for a "super_admin" caller.
// Never waits; thread-safe.
[[nodiscard]] std::expected<std::optional<std::string>, agent_proto::FrameworkError> caller_tenant_filter(
    bool multi_tenant, const auth::Principal& caller, std::optional<std::string_view> named);

// Whether a record owned by organisation `owner` is visible to `caller`: always in
// single-tenant operation; in multi-tenant operation when `owner` is the caller's organisation
// or the caller holds "super_admin". A handler treats an invisible record as absent. Never
// waits; thread-safe.
[[nodiscard]] bool visible_to_caller(bool multi_tenant, const auth::Principal& caller, std::string_view owner);

}  // namespace agent_runtime::server
