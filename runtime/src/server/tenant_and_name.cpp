/*
 * Reads the tenant and name parameters shared by the schedule and webhook handlers. The tenant is
 * first resolved from the request or the configuration, then checked against the caller through
 * caller_tenant. Names a request creates are trimmed and screened for '/' and white space; names a
 * request looks up only need to be non-empty. Failures come back as FrameworkError values inside
 * std::expected.
 */
#include "server/tenant_and_name.hpp"

#include <optional>
#include <utility>

#include "agent_proto/text/utf8.hpp"
#include "agent_proto/text/white_space.hpp"
#include "agent_runtime/server/caller_tenant.hpp"
#include "agent_runtime/server/request_params.hpp"

namespace agent_runtime::server {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

namespace {

FrameworkError malformed(std::string message) {
  return FrameworkError(FrameworkErrorCode::ProtoMalformedMessage, std::move(message));
}

FrameworkError empty_name(std::string_view method) {
  return malformed(std::string(method) + " requires a non-empty 'name' string");
}

}  // namespace

std::expected<std::string, FrameworkError> resolve_tenant_id(const config::RuntimeConfig& config, const Json* value) {
  if (value != nullptr && value->is_string()) {
    const std::string_view trimmed = agent_proto::text::trim_white_space(value->get_ref<const std::string&>());
    // A blank string falls through to the default just like an absent one: "  " trims to empty.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (config.multi_tenant) return std::unexpected(malformed("tenant_id is required when QUELMO_MULTI_TENANT=1"));
  return std::string(kDefaultTenant);
}

std::expected<std::string, FrameworkError> tenant_for_caller(const config::RuntimeConfig& config,
                                                             const auth::Principal& caller, const Json* value) {
  auto tenant = resolve_tenant_id(config, value);
  // A resolution error is passed on unchanged, so the caller check never runs without a tenant.
  if (!tenant) return tenant;
  // kDefaultTenant is handed on as the fallback organisation.
  return caller_tenant(config.multi_tenant, caller, std::string_view(*tenant), kDefaultTenant);
}

bool has_illegal_name_character(std::string_view name) noexcept {
  std::size_t index = 0;
  while (index < name.size()) {
    // Tested on the raw byte before decoding; only sequence starts are visited, since a valid
    // sequence is skipped whole below.
    if (name[index] == '/') return true;
    const std::size_t length = agent_proto::text::utf8_sequence_length(name, index);
    // A byte that starts no well-formed sequence gives length 0 and is stepped over singly, so the
    // scan resumes at the next byte.
    if (length == 0) {
      ++index;
      continue;
    }
    if (agent_proto::text::is_white_space(agent_proto::text::decode_utf8(name, index, length))) return true;
    index += length;
  }
  return false;
}

std::expected<void, FrameworkError> require_object(std::string_view method, const Json& params) {
  if (params.is_object()) return {};
  return std::unexpected(malformed(std::string(method) + " requires a JSON object payload"));
}

std::expected<std::string, FrameworkError> new_name(std::string_view method, const Json& params) {
  const std::optional<std::string_view> given = RequestParams(params).text("name");
  // An absent or non-text name becomes an empty view and fails with the same error as a blank one.
  const std::string_view trimmed = given ? agent_proto::text::trim_white_space(*given) : std::string_view();
  if (trimmed.empty()) return std::unexpected(empty_name(method));
  std::string name(trimmed);
  // Checked after trimming, so only interior characters matter: " my job " becomes "my job" and is
  // rejected for its inner space.
  if (has_illegal_name_character(name)) {
    return std::unexpected(malformed(std::string(method) + ": name '" + name +
                                     "' contains an illegal character; names must not contain '/' or whitespace")
                               .with_details(Json{{"name", name}}));
  }
  return name;
}

std::expected<NameInTenant, FrameworkError> existing_name_in_tenant(std::string_view method,
                                                                   const config::RuntimeConfig& config,
                                                                   const auth::Principal& caller, const Json& params) {
  // The object check runs first, so a non-object payload reports that error rather than a missing
  // name.
  if (auto object = require_object(method, params); !object) return std::unexpected(std::move(object).error());
  const RequestParams read(params);
  const std::optional<std::string_view> name = read.text("name");
  // The name is not trimmed: " job" is looked up with its leading space.
  if (!name || name->empty()) return std::unexpected(empty_name(method));
  // The tenant is resolved only after the name passes, so a request lacking both reports the name
  // error.
  auto tenant = tenant_for_caller(config, caller, read.value("tenant_id"));
  if (!tenant) return std::unexpected(std::move(tenant).error());
  return NameInTenant{std::string(*name), std::move(*tenant)};
}

}  // namespace agent_runtime::server
