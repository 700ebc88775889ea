#pragma once

// The `config show` command: gathers what the configuration view needs (the ".env" file in use
// and its definitions, the environment, the configuration file alone, the defaults and the
// effective configuration) and prints the view. Nothing is printed when gathering fails.

#include <cstdio>
#include <expected>

#include "agent_cli/cli.hpp"
#include "agent_cli/command_error.hpp"

namespace quelmo {

// Runs `config show` for the parsed command line `cli` (its `--config` and `--env-file` values),
// writing the view to `out`. The ".env" file in use is `--env-file` (a relative path joined onto
// the working directory) when something exists there, else `find_env_file_walking_up`; its
// definitions are read again without touching the environment (a file that cannot be read has
// none, malformed definitions are skipped). Errors, with nothing written:
// - a relative `--env-file` while the working directory cannot be read: the system's text and
//   number;
// - a configuration file that exists but cannot be read or is refused by the configuration
//   reader: the reader's report.
// And, with the view written as far as `out` took it: "Failed to write output: " and the system's
// text and number when `out` does not take it (write_output.hpp).
// Reads files and the environment; blocks. Must not run while the environment changes.
[[nodiscard]] std::expected<void, agent_cli::CommandError> run_config_show(const Cli& cli, bool explain,
                                                                         std::FILE* out);

}  // namespace quelmo
