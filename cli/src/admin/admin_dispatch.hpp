#pragma once

// The `admin` command group: the commands that administer API keys, language-model endpoints and
// organisations directly on the database, without a running runtime. This file holds the group's
// dispatch; each sub-group has its own file.

#include <expected>

#include "agent_async/task.hpp"
#include "agent_cli/admin_command.hpp"
#include "agent_cli/command_error.hpp"
#include "agent_cli/main_body.hpp"

namespace agent_cli::admin {

// Runs `command`: reads the multi-tenant switch from `context.environment` (after the ".env" file
// has been loaded), then `keys` with run_admin_keys; `llm` with the master key loaded by
// `Kek::from_env` first, for every `llm` command (error: "failed to load QUELMO_MASTER_KEY, set it
// to a base64 32-byte key before running `quelmo admin llm …` (underlying error: {the key error's
// text})"), then run_admin_llm; `orgs` with run_admin_orgs. The outcome is the command's.
// `command` and `context` are borrowed until the task completes: the provider key of an `llm`
// command is taken out of `command` and wiped there.
[[nodiscard]] agent_async::Task<std::expected<void, CommandError>> run_admin(quelmo::AdminCommand& command,
                                                                            quelmo::ProgramContext& context);

}  // namespace agent_cli::admin
