/*
 * Launches one extension child. It builds the command from the config and the runtime's
 * environment and runs the launch on the blocking pool. Then, on the caller's executor, it watches
 * the process descriptor and starts forwarding standard output and standard error. If any of these
 * steps fails, the child is killed and reaped before the error is returned.
 */
#include "process/process_launch.hpp"

#include <signal.h>

#include <functional>
#include <system_error>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent_runtime/process/process_errors.hpp"
#include "agent_sandbox/process/child_launch.hpp"
#include "process/child_environment.hpp"
#include "process/output_forwarding.hpp"

namespace agent_runtime::process {

namespace sandbox_process = agent_sandbox::process;

agent_async::Task<std::expected<LaunchedProcess, agent_proto::FrameworkError>> start_process(
    std::shared_ptr<agent_async::BlockingPool> blocking, LaunchSettings settings, ProcessConfig config) {
  const auto executor = co_await boost::asio::this_coro::executor;
  sandbox_process::LaunchCommand command;
  command.program = config.command;
  command.args = config.args;
  // `config.env` is applied last, so its entries override both the server's values and the
  // runtime's two variables.
  command.environment = child_environment(sandbox_process::server_environment(), settings.socket_path,
                                          settings.sdk_heartbeat_check_ms, config.env);
  command.cwd = config.working_dir;
  command.input = sandbox_process::ChildInput::inherit;
  command.group = sandbox_process::ChildGroup::server;
  auto launched = co_await sandbox_process::launch_child_on(blocking, std::move(command));
  if (!launched) co_return std::unexpected(launch_failed(launched.error()));

  LaunchedProcess process{
      sandbox_process::ChildWatch(executor, launched->pid, sandbox_process::OnDrop::leave_running),
      launched->pid > 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(launched->pid)) : std::nullopt};
  // Each step runs only when every earlier one succeeded, so `failed` holds the first error.
  std::error_code failed = process.child.watch(std::move(launched->pidfd));
  if (!failed) {
    failed = start_forwarding(executor, std::move(launched->output), config.name, OutputStream::standard_output);
  }
  if (!failed) {
    failed = start_forwarding(executor, std::move(launched->error), config.name, OutputStream::standard_error);
  }
  if (failed) {
    // A child nobody watches or reads would be an orphan the table does not know.
    process.child.signal(SIGKILL);
    // The reap, which may wait, runs on the blocking pool; the lambda refers to `process` in this
    // frame, which lives until the awaited run finishes.
    std::function<void()> reap = [&process] { static_cast<void>(process.child.reap()); };
    co_await blocking->run(std::move(reap));
    co_return std::unexpected(watch_failed(failed.message()));
  }
  co_return std::move(process);
}

}  // namespace agent_runtime::process
