/*
 * Runs a launcher whose argument list a confining backend has built, through run_child, and maps
 * the outcome. A child that ended, whatever its exit status, becomes output tagged with the
 * backend kind. A failure becomes a framework error worded after the launcher.
 */
#include "backend/confined_run.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "backend/child_process.hpp"

namespace agent_sandbox::backend {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;

agent_async::Task<SpawnResult> run_confined(const SpawnRequest& request, ConfinedCommand command) {
  const bool docker = command.kind == BackendKind::docker;
  // Unlike an unconfined run, a request without a timeout still gets a deadline here: the
  // 60-second default.
  const std::chrono::nanoseconds limit = request.timeout.value_or(kConfinedDefaultLimit);
  ChildCommand child;
  child.program = docker ? "docker" : "bwrap";
  child.args = std::move(command.args);
  child.environment = std::move(command.environment);
  child.cwd = std::move(command.cwd);
  child.input = request.stdin_bytes;
  child.limit = limit;
  child.child_pool = request.child_pool;
  child.child_starts = request.child_starts;
  auto outcome = co_await run_child(std::move(child));
  if (outcome) co_return sandboxed_output(std::move(*outcome), command.kind);

  const ChildFailure& failure = outcome.error();
  switch (failure.kind) {
    case ChildFailureKind::start: {
      const std::string launcher = docker ? "`docker run`" : "`bwrap`";
      co_return std::unexpected(FrameworkError(FrameworkErrorCode::ToolExecutionError,
                                               "Failed to spawn " + launcher + ": " + failure.reason));
    }
    case ChildFailureKind::timeout:
      // The message counts the limit in force with the fraction dropped: a 1500 ms timeout reads
      // "exceeded 1s", and no timeout reads "exceeded 60s".
      co_return std::unexpected(FrameworkError(
          FrameworkErrorCode::ToolTimeout, "sandboxed call exceeded " + std::to_string(whole_seconds(limit)) + "s"));
    case ChildFailureKind::collect:
      break;
  }
  // Reached for collect failures, which include a cancelled run.
  co_return std::unexpected(
      FrameworkError(FrameworkErrorCode::ToolExecutionError, "wait_with_output failed: " + failure.reason));
}

}  // namespace agent_sandbox::backend
