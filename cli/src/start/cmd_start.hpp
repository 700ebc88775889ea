#pragma once

// `quelmo start`: brings the whole runtime up and down in one sequence on the main body's task.
// It reads the configuration (file, then environment, then the command-line overrides), loads the
// configured skills, builds the server, chooses its stores, seeds the administrator key when there
// is a database, starts the server, opens the observability listener, launches the configured
// extension processes, marks the runtime ready, and then waits for SIGINT or SIGTERM; the first
// signal starts the drain of the workflow runs in flight, after which the extension processes,
// the observability listener and the server are stopped in order. It does not restart anything.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "agent_async/task.hpp"
#include "agent_cli/command_error.hpp"
#include "agent_cli/main_body.hpp"

namespace quelmo {

// Runs the runtime until a shutdown signal and the orderly stop after it; succeeds then.
// `config_path` is the top-level `--config` (used as given), `socket` and `ws_port` the `start`
// options, which win over the file and the environment (`--ws-port` also turns the WebSocket
// listener on, 0 included). Errors, each ending the command before any later step and leaving
// no listener or socket file behind:
// - the configuration's error report (`RuntimeConfig::from_file`) unchanged;
// - the scan error of a skill directory that exists but cannot be scanned;
// - the store choice's errors (start_stores.hpp);
// - "Admin api_key bootstrap failed: ..." when the administrator key cannot be seeded
//   (admin_key_seed.hpp);
// - the server's start error as its text ("[{Code}] {message}");
// - "invalid observability host:port '{}' (host='{}', port={}): {}" and "bind observability: {}"
//   (the server started just before is shut down first);
// - the system's error when SIGTERM cannot be caught.
// Environment variables are read through `context.environment` (the process environment after
// the ".env" file was loaded); files and databases are read on `context.blocking`. `context`
// must outlive the task. Run it on the runtime's io_context.
[[nodiscard]] agent_async::Task<std::expected<void, agent_cli::CommandError>> cmd_start(
    std::filesystem::path config_path, std::optional<std::string> socket, std::optional<std::uint16_t> ws_port,
    ProgramContext& context);

}  // namespace quelmo
