#pragma once

// The main body of the `quelmo` program: what runs inside the program's one runtime. It parses
// the command line and runs the chosen command, and ends with the exit status the command line
// or the command decided, or with the error of a failed command, which the entry prints. The
// entry builds the runtime around it, runs it once and maps its outcome to the exit status.

#include <cstdio>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/task.hpp"
#include "agent_cli/command_error.hpp"
#include "agent_cli/environment.hpp"
#include "agent_cli/output_colours.hpp"

namespace quelmo {

// An exit status the main body ends with on its own terms: 0 for success, help and version; 1 for
// a command that has already printed why it failed; 2 for a rejected command line.
struct ExitStatus {
  int code = 0;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// The main body's outcome: the status to end with, or the error of a command that failed (printed
// by the entry, status 1).
using MainOutcome = std::expected<ExitStatus, agent_cli::CommandError>;

// What the process hands the program: its argument vector (the program path first), its
// environment, which output streams get colours, the two output streams and the runtime's
// blocking pool. The streams belong to the caller and stay open for the whole run.
struct ProgramContext {
  std::vector<std::string> args;
  EnvironmentLookup environment;
  OutputColours colours;
  std::FILE* standard_output = nullptr;
  std::FILE* standard_error = nullptr;
  // The pool of work that waits (databases, files, child processes).
  std::shared_ptr<agent_async::BlockingPool> blocking;
  // The pool of work that computes (password hashing, large frames, schema compilation).
  std::shared_ptr<agent_async::BlockingPool> cpu;
};

// Parses `context.args`, sets up logging with the `--log-level` value and the environment of
// `context` (once per process; lines go to the process's standard error) and runs the chosen
// command. A command line that ends without a command
// (help, version, a usage error, a group without its subcommand) has its text written to the
// stream it belongs to and ends with the parse's status; a help or version text that standard
// output does not take ends with "Failed to write output: " and the system's reason instead. Runs on the
// runtime's threads; `context` must outlive the returned task. Before the command runs, the
// ".env" file (`--env-file`, else the nearest ".env" upward) is loaded into the process
// environment, which nothing else reads or changes at that time.
[[nodiscard]] agent_async::Task<MainOutcome> main_body(ProgramContext& context);

}  // namespace quelmo
