/*
 * Decides which organisation a request may reach: caller_tenant picks the tenant of one operation,
 * caller_tenant_filter the optional tenant a listing is limited to, and visible_to_caller whether
 * a row owned by `owner` is shown. With multi-tenancy off all three accept any tenant; with it on,
 * only a super_admin scope reaches other organisations.
 */
#include "agent_runtime/server/caller_tenant.hpp"

#include "agent_auth/scope.hpp"
#include "agent_runtime/auth/auth_errors.hpp"

namespace agent_runtime::server {

namespace {

bool crosses_organisations(const auth::Principal& caller) {
  return caller.scope == agent_auth::scope::Scope::super_admin;
}

}  // namespace

std::expected<std::string, agent_proto::FrameworkError> caller_tenant(bool multi_tenant, const auth::Principal& caller,
                                                                      std::optional<std::string_view> named,
                                                                      std::string_view fallback) {
  if (!multi_tenant) return std::string(named.value_or(fallback));
  // Example: a caller of org a naming nothing or a gets a; naming b gets b only as super_admin,
  // otherwise tenant_denied(b).
  if (!named || *named == caller.org_id) return caller.org_id;
  if (crosses_organisations(caller)) return std::string(*named);
  return std::unexpected(auth::tenant_denied(*named));
}

std::expected<std::optional<std::string>, agent_proto::FrameworkError> caller_tenant_filter(
    bool multi_tenant, const auth::Principal& caller, std::optional<std::string_view> named) {
  if (!multi_tenant) {
    if (!named) return std::optional<std::string>();
    return std::optional<std::string>(std::string(*named));
  }
  // A super_admin naming no tenant gets no filter, so the listing spans every organisation; anyone
  // else is limited to their own.
  if (!named && crosses_organisations(caller)) return std::optional<std::string>();
  auto tenant = caller_tenant(true, caller, named, caller.org_id);
  if (!tenant) return std::unexpected(std::move(tenant).error());
  return std::optional<std::string>(std::move(*tenant));
}

bool visible_to_caller(bool multi_tenant, const auth::Principal& caller, std::string_view owner) {
  return !multi_tenant || owner == caller.org_id || crosses_organisations(caller);
}

}  // namespace agent_runtime::server
