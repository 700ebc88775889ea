#pragma once

// The configuration view of `config show`: 40 chosen settings of the effective configuration, one
// line each, always the same ones in the same order, and on request where each value came from: a
// variable of the process environment, the ".env" file, the configuration file or the built-in
// default. It only formats what it is given (it reads no file and no variable) and never shows a
// secret: the bootstrap administrator key is shown only as set or unset.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "agent_cli/command_error.hpp"
#include "agent_runtime/config/runtime_config.hpp"

namespace quelmo {

// The view as text, one line per setting ending in "\n". Plain: the key padded to the longest key,
// " = " and the effective value. Explained (`explain`): the value padded to the longest value, five
// spaces and "(source: {source})", the source being, in this order of precedence:
// - ".env at {env_path}" when the row's variable has a ".env" entry, the environment holds the same
//   bytes for it and `env_path` is given;
// - "env var {variable}" when the environment holds the row's variable with a value that is not
//   blank;
// - "framework.toml at {config_path}" when the file's value equals the effective one and differs
//   from the default;
// - "built-in default".
// `effective` is the configuration with the environment applied; `file_only` the configuration
// file alone (absent without a file; `config_path` is given exactly with it); `defaults` the
// built-in defaults; `environment` a snapshot of the process environment, from which the
// administrator key's state is also read ("QUELMO_ADMIN_API_KEY", set when not blank);
// `env_entries` the definitions of the ".env" file at `env_path`. Pure.
[[nodiscard]] std::string render_effective_config(const agent_runtime::config::RuntimeConfig& effective, bool explain,
                                                  const std::optional<agent_runtime::config::RuntimeConfig>& file_only,
                                                  const agent_runtime::config::RuntimeConfig& defaults,
                                                  const std::map<std::string, std::string>& environment,
                                                  const std::map<std::string, std::string>& env_entries,
                                                  const std::optional<std::filesystem::path>& config_path,
                                                  const std::optional<std::filesystem::path>& env_path);

// Writes `render_effective_config` of the same inputs to `out` (standard output in the program)
// and nothing else. Error: write_output()'s, when `out` does not take the view. Blocks for the
// write.
[[nodiscard]] std::expected<void, agent_cli::CommandError> print_effective_config(
    const agent_runtime::config::RuntimeConfig& effective, bool explain,
    const std::optional<agent_runtime::config::RuntimeConfig>& file_only,
    const agent_runtime::config::RuntimeConfig& defaults, const std::map<std::string, std::string>& environment,
    const std::map<std::string, std::string>& env_entries, const std::optional<std::filesystem::path>& config_path,
    const std::optional<std::filesystem::path>& env_path, std::FILE* out);

}  // namespace quelmo
