/*
 * Reads the configuration file on the blocking pool, so the coroutine's thread never waits on file
 * I/O. The environment is captured first, and the reader gets that snapshot.
 */
#include "lib/read_configuration.hpp"

#include <functional>
#include <optional>
#include <utility>

#include "agent_runtime/config/environment.hpp"

namespace agent_cli {

using agent_runtime::config::RuntimeConfig;

agent_async::Task<std::expected<RuntimeConfig, CommandError>> read_configuration(
    std::filesystem::path path, std::shared_ptr<agent_async::BlockingPool> blocking) {
  const agent_runtime::config::Environment environment = agent_runtime::config::snapshot_environment();
  std::optional<std::expected<RuntimeConfig, agent_runtime::config::ConfigError>> read;
  // The lambda fills `read` through its reference capture. `read` lives in this frame across the
  // await, so it is read only after run() resumes.
  std::function<void()> work = [&] { read = RuntimeConfig::from_file(path, environment); };
  co_await blocking->run(std::move(work));
  // Only the reader's message is carried into the CommandError.
  if (!*read) co_return std::unexpected(CommandError(read->error().message()));
  co_return std::move(**read);
}

}  // namespace agent_cli
