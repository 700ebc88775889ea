#pragma once

// The environment layer of the runtime configuration: the variables that override what the
// defaults and "framework.toml" give (QUELMO_* settings, the provider, model and orchestrator
// families, budget caps, the four JSON variables, QUELMO_HOST, PORT and the providers' own key
// variables). RuntimeConfig::apply_env_overrides lays them over a record; the helpers below are
// its parts that other code shares.
//
// The process environment is read only here (snapshot_environment), once per configuration load;
// everything else takes the snapshot as a parameter. Nothing here fails or logs: a value that is
// empty or unusable is skipped and the earlier value stays.

#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace agent_runtime::config {

// Variable name to value.
using Environment = std::map<std::string, std::string>;

// A copy of the process environment. Variables whose name or value is not valid UTF-8, and
// entries without "=", are left out. Reads the process's environment block: call it while no
// other thread changes the environment.
[[nodiscard]] Environment snapshot_environment();

// A boolean environment value: trimmed of white space and lower-cased (ASCII letters), "1",
// "true", "yes" and "on" give true, "0", "false", "no" and "off" give false; anything else, an
// empty value included, gives nothing.
[[nodiscard]] std::optional<bool> parse_bool_env(std::string_view value);

// An unsigned decimal environment value (already trimmed): one or more ASCII digits, optionally
// after one "+", whose value fits T. Anything else (an empty text, a sign alone, a "-", other
// characters, a value too large for T) gives nothing.
template <class T>
[[nodiscard]] std::optional<T> parse_env_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Budget caps from the variables named `prefix`, an id and "_USD" (the id not empty): each value
// that reads as a finite amount of 0 or more is inserted into `caps` under the id lower-cased,
// replacing a cap of the same id. Other variables, and unusable values, are skipped.
void scan_budget_caps(std::map<std::string, double>& caps, const Environment& env, std::string_view prefix);

}  // namespace agent_runtime::config
