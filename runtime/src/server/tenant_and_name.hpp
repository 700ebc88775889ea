#pragma once

// The tenant and the name of a request that manages schedules or webhooks, read once for every
// such handler. A tenant parameter is trimmed of Unicode white space; without one, the tenant is
// "default", except in multi-tenant operation, where it must be named. A name that a request
// creates is trimmed and may then hold neither "/" nor white space; a name that a request looks
// up is used as given. The caller's organisation is checked through caller_tenant.hpp.

#include <expected>
#include <string>
#include <string_view>

#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_runtime/auth/principal.hpp"
#include "agent_runtime/config/runtime_config.hpp"

namespace agent_runtime::server {

// The tenant of a request that names none, outside multi-tenant operation.
inline constexpr std::string_view kDefaultTenant = "default";

// resolve_tenant_id
//
// The tenant named by `value`, the request's "tenant_id" (null when absent): a JSON string
// trimmed of white space at both ends, when something is left. Otherwise (absent, another type,
// blank) "default", or, when `config.multi_tenant` is on, the error PROTO_MALFORMED_MESSAGE
// "tenant_id is required when QUELMO_MULTI_TENANT=1". Consults no principal. Pure.
[[nodiscard]] std::expected<std::string, agent_proto::FrameworkError> resolve_tenant_id(
    const config::RuntimeConfig& config, const agent_proto::Json* value);

// `resolve_tenant_id`, then `caller_tenant`: in multi-tenant operation a tenant other than the
// caller's organisation is refused with AUTHORIZATION_DENIED "tenant '{tenant}' is not the
// caller's organisation" unless the caller holds "super_admin". Pure.
[[nodiscard]] std::expected<std::string, agent_proto::FrameworkError> tenant_for_caller(
    const config::RuntimeConfig& config, const auth::Principal& caller, const agent_proto::Json* value);

// Whether `name` holds "/" or a character with the Unicode White_Space property anywhere. Bytes
// that are not well-formed UTF-8 are neither. Pure.
[[nodiscard]] bool has_illegal_name_character(std::string_view name) noexcept;

// Nothing when `params` is a JSON object; otherwise PROTO_MALFORMED_MESSAGE "{method} requires a
// JSON object payload". Pure.
[[nodiscard]] std::expected<void, agent_proto::FrameworkError> require_object(std::string_view method,
                                                                              const agent_proto::Json& params);

// The name under which `method` creates something: the text "name" trimmed of white space. Errors,
// PROTO_MALFORMED_MESSAGE: "{method} requires a non-empty 'name' string" (absent, not a text,
// blank); "{method}: name '{name}' contains an illegal character; names must not contain '/' or
// whitespace" with details {"name"} (the trimmed name). Pure.
[[nodiscard]] std::expected<std::string, agent_proto::FrameworkError> new_name(std::string_view method,
                                                                               const agent_proto::Json& params);

// A name within a tenant.
struct NameInTenant {
  std::string name;
  std::string tenant_id;
};

// What a request `method` that finds something by name addresses, checked in this order:
// `require_object`; the text "name", unchanged (PROTO_MALFORMED_MESSAGE "{method} requires a
// non-empty 'name' string" when absent, not a text or empty); the tenant of `tenant_for_caller`.
// Pure.
[[nodiscard]] std::expected<NameInTenant, agent_proto::FrameworkError> existing_name_in_tenant(
    std::string_view method, const config::RuntimeConfig& config, const auth::Principal& caller,
    const agent_proto::Json& params);

}  // namespace agent_runtime::server
