/*
 * Shows the configuration: finds the ".env" file in use and reads its entries, then reads the
 * configuration file twice. The first read uses an empty environment, giving the file's own
 * values; the second uses a snapshot of the process environment, giving the effective values.
 * Both, with the built-in defaults, go to `print_effective_config`, which writes to `out`.
 */
#include "config_show.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "agent_cli/environment.hpp"
#include "agent_runtime/config/runtime_config.hpp"
#include "effective_config.hpp"
#include "env_file_loader.hpp"
#include "env_file_reader.hpp"
#include "os_error_text.hpp"

namespace quelmo {

namespace {

namespace fs = std::filesystem;
using agent_runtime::config::RuntimeConfig;

// The ".env" file whose definitions count as the ".env" source.
std::expected<std::optional<fs::path>, agent_cli::CommandError> env_file_in_use(const Cli& cli) {
  // Without `--env-file`, the file is looked for by walking up from the current directory.
  if (!cli.env_file) return find_env_file_walking_up();
  fs::path path = *cli.env_file;
  // A relative path is joined to the current directory; failing to learn that directory is the
  // only error this function returns itself.
  if (path.is_relative()) {
    std::error_code error;
    fs::path directory = fs::current_path(error);
    if (error) return std::unexpected(agent_cli::CommandError(os_error_text(error.value())));
    path = directory / path;
  }
  std::error_code error;
  // A file that is absent, or whose existence cannot be checked, means no ".env" source rather
  // than an error.
  if (!fs::exists(path, error)) return std::nullopt;
  return path;
}

agent_cli::CommandError config_error(const agent_runtime::config::ConfigError& error) {
  return agent_cli::CommandError(error.message());
}

}  // namespace

std::expected<void, agent_cli::CommandError> run_config_show(const Cli& cli, bool explain, std::FILE* out) {
  auto env_path = env_file_in_use(cli);
  if (!env_path) return std::unexpected(std::move(env_path).error());
  std::map<std::string, std::string> env_entries;
  if (*env_path) {
    // A file that cannot be read leaves the ".env" entries empty instead of failing the command.
    if (auto text = read_env_file_text(**env_path)) env_entries = read_env_entries(std::move(*text), process_environment());
  }
  const agent_runtime::config::Environment environment = agent_runtime::config::snapshot_environment();

  // The file alone: the same reader as the effective configuration, with no variable applied.
  std::optional<RuntimeConfig> file_only;
  std::optional<fs::path> config_path;
  struct stat info {};
  // The file-only read happens only when the file can be stat'ed; otherwise `file_only` and
  // `config_path` stay empty.
  if (::stat(cli.config.c_str(), &info) == 0) {
    auto read = RuntimeConfig::from_file(cli.config, agent_runtime::config::Environment{});
    if (!read) return std::unexpected(config_error(read.error()));
    file_only = std::move(*read);
    config_path = cli.config;
  }
  const RuntimeConfig defaults;
  // This read runs even when the file could not be stat'ed, so its errors are still reported.
  auto effective = RuntimeConfig::from_file(cli.config, environment);
  if (!effective) return std::unexpected(config_error(effective.error()));

  return print_effective_config(*effective, explain, file_only, defaults, environment, env_entries, config_path,
                                *env_path, out);
}

}  // namespace quelmo
