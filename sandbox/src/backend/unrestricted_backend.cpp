/*
 * Runs the requested program directly, without confinement, both as the unrestricted backend and
 * as the fallback of the other backends. The child gets only the environment variables the policy
 * names, taken from the server's environment. It runs under the request's own timeout, with no
 * default. A backend made by selection_fallback keeps a refusal and returns it for runs in mode
 * enforce instead of running them.
 */
#include "agent_sandbox/backend/unrestricted_backend.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/text/utf8.hpp"
#include "agent_sandbox/backend/policy_checks.hpp"
#include "backend/child_process.hpp"

namespace agent_sandbox::backend {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;

agent_async::Task<SpawnResult> run_unrestricted(const SpawnRequest& request) {
  ChildCommand command;
  // A bare program name is looked up on the server's PATH by run_child.
  command.program = request.program.native();
  command.args = request.args;
  command.environment = environment_entries(effective_env(request.policy));
  if (request.cwd) command.cwd = request.cwd->native();
  command.input = request.stdin_bytes;
  command.limit = request.timeout;
  command.child_pool = request.child_pool;
  command.child_starts = request.child_starts;
  auto outcome = co_await run_child(std::move(command));
  if (outcome) co_return sandboxed_output(std::move(*outcome), BackendKind::unrestricted);

  const std::string program = agent_proto::text::to_utf8_lossy(request.program.native());
  const ChildFailure& failure = outcome.error();
  switch (failure.kind) {
    case ChildFailureKind::start:
      co_return std::unexpected(FrameworkError(FrameworkErrorCode::ToolExecutionError,
                                               "Failed to spawn '" + program + "': " + failure.reason));
    case ChildFailureKind::timeout:
      co_return std::unexpected(FrameworkError(
          FrameworkErrorCode::ToolTimeout,
          "sandboxed call to '" + program + "' exceeded timeout " +
              std::to_string(whole_seconds(request.timeout.value_or(std::chrono::nanoseconds::zero()))) + "s"));
    case ChildFailureKind::collect:
      break;
  }
  co_return std::unexpected(
      FrameworkError(FrameworkErrorCode::ToolExecutionError, "wait_with_output failed: " + failure.reason));
}

UnrestrictedBackend UnrestrictedBackend::selection_fallback(FrameworkError refusal) {
  UnrestrictedBackend backend;
  backend.enforce_refusal_ = std::move(refusal);
  return backend;
}

void UnrestrictedBackend::fmt(std::string& out) const { out.append("UnrestrictedBackend"); }

agent_async::Task<SpawnResult> UnrestrictedBackend::spawn(SpawnRequest request) const {
  // Without a stored refusal, every mode, enforce included, runs unconfined.
  if (enforce_refusal_ && request.mode == policy::SandboxMode::enforce) co_return std::unexpected(*enforce_refusal_);
  co_return co_await run_unrestricted(request);
}

}  // namespace agent_sandbox::backend
