/*
 * Decides which variables of the runtime's environment a directly started script may see. A name
 * is a secret when it appears in the withheld list, when its lower-cased form ends in one of the
 * secret endings, or when it equals some provider's api_key_env. passed_variable_names applies
 * that test to "NAME=value" entries and keeps their order.
 */
#include "script_tools/script_environment.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "agent_proto/text/case.hpp"
#include "process/withheld_variables.hpp"

namespace agent_runtime::script_tools {

namespace {

// Endings of the names that hold secrets by convention, in lower case.
constexpr std::array<std::string_view, 4> kSecretEndings = {"_api_key", "_secret", "_token", "_password"};

bool has_secret_ending(std::string_view name) {
  // Lowering first lets "My_Api_Key" match "_api_key". The withheld list and api_key_env are
  // compared with exact case.
  const std::string lower = agent_proto::text::lower_ascii(name);
  return std::any_of(kSecretEndings.begin(), kSecretEndings.end(),
                     [&](std::string_view ending) { return std::string_view(lower).ends_with(ending); });
}

}  // namespace

bool is_secret_variable(const config::RuntimeConfig& config, std::string_view name) {
  const auto& withheld = process::kWithheldVariables;
  if (std::find(withheld.begin(), withheld.end(), name) != withheld.end()) return true;
  if (has_secret_ending(name)) return true;
  return std::any_of(config.providers.begin(), config.providers.end(),
                     [&](const auto& provider) { return provider.second.api_key_env == name; });
}

std::vector<std::string> passed_variable_names(const config::RuntimeConfig& config,
                                               const std::vector<std::string>& server_entries) {
  std::vector<std::string> names;
  std::set<std::string_view> seen;
  for (const std::string& entry : server_entries) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    const std::string_view name = std::string_view(entry).substr(0, equals);
    // seen holds views into server_entries, which outlive the loop. The secret test runs before
    // the duplicate test, so "PATH=/a" followed by "PATH=/b" yields "PATH" once.
    if (is_secret_variable(config, name) || !seen.insert(name).second) continue;
    names.emplace_back(name);
  }
  return names;
}

}  // namespace agent_runtime::script_tools
