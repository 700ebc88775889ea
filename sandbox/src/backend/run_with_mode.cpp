/*
 * Applies the request's sandbox mode around a confined run. Bypass skips confinement, enforce
 * returns the confined result as it is, and audit falls back to an unconfined run when the
 * confined one fails.
 */
#include "agent_sandbox/backend/run_with_mode.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/text/utf8.hpp"
#include "agent_sandbox/backend/policy_checks.hpp"
#include "agent_sandbox/backend/unrestricted_backend.hpp"

namespace agent_sandbox::backend {

agent_async::Task<SpawnResult> run_with_mode(const SpawnRequest& request, ConfinedRun confined,
                                             std::optional<std::chrono::nanoseconds> limit_in_force,
                                             const telemetry::AuditSink& sink) {
  switch (request.mode) {
    case policy::SandboxMode::bypass:
      co_return co_await run_unrestricted(request);
    case policy::SandboxMode::enforce:
      co_return co_await confined(request);
    case policy::SandboxMode::audit:
      break;
  }
  auto first = co_await confined(request);
  // Any error counts here: a denial as well as a start failure or time-out. An exit with a nonzero
  // status is output, not an error.
  if (first) co_return first;
  const std::string target = agent_proto::text::to_utf8_lossy(request.program.native());
  telemetry::record_audit(code_to_capability(first.error()), request.scope, target, sink);
  SpawnRequest rerun = request;
  if (!rerun.timeout) rerun.timeout = limit_in_force;
  co_return co_await run_unrestricted(rerun);
}

}  // namespace agent_sandbox::backend
