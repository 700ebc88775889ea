#pragma once

// The extension processes that `quelmo start` launches from its `[[extensions]]` entries: each
// entry becomes a launch record (which program, which arguments) and is handed to the server's
// process manager, one after another in the order of the configuration. A bad entry or a failed
// launch is logged and skipped; nothing here fails the command. Supervision, output forwarding
// and the stop at shutdown are the process manager's.

#include <expected>
#include <vector>

#include "agent_async/task.hpp"
#include "agent_cli/command_error.hpp"
#include "agent_runtime/config/entries.hpp"
#include "agent_runtime/process/process_config.hpp"
#include "agent_runtime/process/process_manager.hpp"

namespace quelmo::start {

// The launch record of `entry`. With `command` set, that program runs with `args` whatever the
// language says. Otherwise by `language`, compared exactly: "python" runs "python3" with `entry`
// followed by `args`; "rust" or no language runs `entry` with `args`. The name is kept as
// written; `working_dir` and the four restart settings are copied; the record adds nothing to
// the environment. Errors: "[[extensions]].name must not be empty" when the name is empty or
// only Unicode white space; "Unsupported extension language '{language}'" (the language as
// written) for any other language without `command`. Pure.
[[nodiscard]] std::expected<agent_runtime::process::ProcessConfig, agent_cli::CommandError> build_process_config(
    agent_runtime::config::ExtensionEntry entry);

// Launches every entry of `entries` in order through `manager`, each launch awaited before the
// next: an entry whose record cannot be built is logged at error level "Invalid extension entry,
// skipped" with `extension` (its name) and `error`; a launch the manager refuses (a missing
// program, a name already launched) is logged at error level "Failed to spawn extension" with
// `extension` and `error`. Neither waits for a child to connect. Never fails. Call it from a
// coroutine on the io_context that the manager's children belong to.
[[nodiscard]] agent_async::Task<void> launch_extensions(agent_runtime::process::ProcessManager manager,
                                                        std::vector<agent_runtime::config::ExtensionEntry> entries);

}  // namespace quelmo::start
