/*
 * Turns configured extension entries into process launch records and hands them to the process
 * manager. `build_process_config` picks the program and arguments from the entry.
 * `launch_extensions` walks the entries in configuration order, awaiting each spawn before
 * starting the next. Bad entries and refused spawns are logged and skipped, so the loop always
 * reaches the end.
 */
#include "start/extension_launch.hpp"

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "agent_log/dispatch.hpp"
#include "agent_proto/text/white_space.hpp"
#include "start/log_target.hpp"

namespace quelmo::start {

std::expected<agent_runtime::process::ProcessConfig, agent_cli::CommandError> build_process_config(
    agent_runtime::config::ExtensionEntry entry) {
  // A name made only of white space is rejected, but a valid name is kept untrimmed.
  if (agent_proto::text::trim_white_space(entry.name).empty()) {
    return std::unexpected(agent_cli::CommandError("[[extensions]].name must not be empty"));
  }
  std::string command;
  std::vector<std::string> args;
  // An explicit command wins over the language setting, whatever the language says.
  if (entry.command) {
    command = std::move(*entry.command);
    args = std::move(entry.args);
  } else if (entry.language == "python") {
    command = "python3";
    // The script path goes first: with entry "main.py" and args ["-v"], the process is "python3
    // main.py -v".
    args.reserve(entry.args.size() + 1);
    args.push_back(std::move(entry.entry));
    for (auto& arg : entry.args) args.push_back(std::move(arg));
  } else if (entry.language == "rust" || entry.language.empty()) {
    command = std::move(entry.entry);
    args = std::move(entry.args);
  } else {
    return std::unexpected(
        agent_cli::CommandError(fmt::format("Unsupported extension language '{}'", entry.language)));
  }
  auto config = agent_runtime::process::ProcessConfig::create(std::move(entry.name), std::move(command))
                    .with_args(std::move(args));
  config.initial_backoff_ms = entry.initial_backoff_ms;
  config.max_backoff_ms = entry.max_backoff_ms;
  config.max_restarts = entry.max_restarts;
  config.restart_on_crash = entry.restart_on_crash;
  config.working_dir = std::move(entry.working_dir);
  return config;
}

agent_async::Task<void> launch_extensions(agent_runtime::process::ProcessManager manager,
                                          std::vector<agent_runtime::config::ExtensionEntry> entries) {
  for (auto& entry : entries) {
    // The name is copied before the entry is moved away, so both error logs below can still name
    // the extension.
    const std::string name = entry.name;
    auto config = build_process_config(std::move(entry));
    if (!config) {
      agent_log::error(kLogTarget, "Invalid extension entry, skipped",
                       {{"extension", name}, {"error", config.error().message()}});
      continue;
    }
    // Each spawn is awaited before the next, so extensions start in configuration order.
    auto spawned = co_await manager.spawn(std::move(*config));
    if (!spawned) {
      // A refused spawn is only logged; the loop continues with the next entry.
      agent_log::error(kLogTarget, "Failed to spawn extension", {{"extension", name}, {"error", spawned.error().message}});
    }
  }
}

}  // namespace quelmo::start
