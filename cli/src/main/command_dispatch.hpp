#pragma once

// Running the command a parsed command line chose: one handler per alternative of `Commands`.

#include "agent_async/task.hpp"
#include "agent_cli/cli.hpp"
#include "agent_cli/main_body.hpp"

namespace quelmo {

// Runs the command of `cli` and ends with its outcome. `context` and `cli` must outlive the task;
// a command may take values out of its record in `cli` (a secret it wipes there).
[[nodiscard]] agent_async::Task<MainOutcome> run_command(Cli& cli, ProgramContext& context);

}  // namespace quelmo
