/*
 * Reads the multi-tenant switch from the environment. Separately, and without any database access,
 * it insists that an organisation id is given while the switch is on.
 */
#include "admin/tenant_rule.hpp"

#include <array>
#include <algorithm>
#include <string_view>

#include "agent_proto/text/case.hpp"
#include "agent_proto/text/utf8.hpp"
#include "agent_proto/text/white_space.hpp"

namespace agent_cli {

bool multi_tenant_from_env(const quelmo::EnvironmentLookup& environment) {
  const std::optional<std::string> value = environment(std::string(kMultiTenantVariable));
  // A missing value or a value that is not UTF-8 turns the switch off rather than failing.
  if (!value || !agent_proto::text::is_valid_utf8(*value)) return false;
  const std::string word = agent_proto::text::lower_ascii(agent_proto::text::trim_white_space(*value));
  constexpr std::array<std::string_view, 4> kOn = {"1", "on", "yes", "true"};
  // The match is exact after trimming and lower-casing. For example, " TRUE " becomes "true" and
  // turns the switch on, while "2" or "enabled" leaves it off.
  return std::find(kOn.begin(), kOn.end(), word) != kOn.end();
}

std::expected<void, CommandError> require_explicit_org_if_multi_tenant(const std::optional<std::string>& org_id,
                                                                        bool multi_tenant) {
  if (!multi_tenant || org_id) return {};
  return std::unexpected(CommandError(
      "QUELMO_MULTI_TENANT=1 is set, pass --org-id <id> explicitly (the default-org fallback is only available in "
      "single-tenant mode)"));
}

}  // namespace agent_cli
