#pragma once

// The launch record of one supervised extension process: what program to start, with which
// arguments, directory and extra environment, and how it is restarted when it ends. The start
// command builds one per configured extension; the process manager launches and relaunches
// children from it. The record holds no state of a running child.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace agent_runtime::process {

struct ProcessConfig {
  // The extension's name: the key of the manager's table and the "extension" field of every log
  // line and event.
  std::string name;
  // The program to run: a path, or a bare name looked up on the search path. No shell is
  // involved; a command with blanks names one program.
  std::string command;
  std::vector<std::string> args;
  // The child's working directory; the runtime's own when absent.
  std::optional<std::string> working_dir;
  // Environment entries set for the child after everything else (empty when built from the
  // configuration).
  std::map<std::string, std::string> env;
  std::uint64_t initial_backoff_ms = 100;
  std::uint64_t max_backoff_ms = 30000;
  std::uint32_t max_restarts = 5;
  bool restart_on_crash = true;

  // A record for `name` running `command`, with no arguments, no working directory, no extra
  // environment and the restart defaults above. Cannot fail.
  [[nodiscard]] static ProcessConfig create(std::string name, std::string command);

  // The record with its arguments replaced by `args`. Cannot fail.
  [[nodiscard]] ProcessConfig with_args(std::vector<std::string> args) &&;

  friend bool operator==(const ProcessConfig&, const ProcessConfig&) = default;
};

}  // namespace agent_runtime::process
