#pragma once

// The configuration in effect for a command: the file at the `--config` path (the built-in
// defaults when nothing is there) under the QUELMO_* overrides of the process environment.

#include <expected>
#include <filesystem>
#include <memory>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/task.hpp"
#include "agent_cli/command_error.hpp"
#include "agent_runtime/config/runtime_config.hpp"

namespace agent_cli {

// `RuntimeConfig::from_file(path)` with a snapshot of the process environment taken now, the file
// read on `blocking`. Error: the reader's message (a file that cannot be read, a TOML error).
[[nodiscard]] agent_async::Task<std::expected<agent_runtime::config::RuntimeConfig, CommandError>> read_configuration(
    std::filesystem::path path, std::shared_ptr<agent_async::BlockingPool> blocking);

}  // namespace agent_cli
