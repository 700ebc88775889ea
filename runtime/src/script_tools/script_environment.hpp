#pragma once

// The environment of a script tool started directly, unconfined: the runtime's own environment
// without its secrets. A secret is a variable that no child inherits (the master key, the
// administrator key, the database URL), a variable named as a provider's `api_key_env`, or any
// variable whose name ends in "_API_KEY", "_SECRET", "_TOKEN" or "_PASSWORD" (ASCII letters of
// either case). PATH, HOME, LANG and everything else pass. A sandboxed run does not use this: it
// gets exactly its policy's effective env list. Pure.

#include <string>
#include <string_view>
#include <vector>

#include "agent_runtime/config/runtime_config.hpp"

namespace agent_runtime::script_tools {

// Whether the variable `name` is one of the secrets above under `config`.
[[nodiscard]] bool is_secret_variable(const config::RuntimeConfig& config, std::string_view name);

// The names of `server_entries` ("NAME=value", the runtime's environment in its order) that are
// not secrets, in order, each once. An entry without "=" is left out.
[[nodiscard]] std::vector<std::string> passed_variable_names(const config::RuntimeConfig& config,
                                                             const std::vector<std::string>& server_entries);

}  // namespace agent_runtime::script_tools
