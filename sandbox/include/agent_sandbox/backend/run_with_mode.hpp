#pragma once

// What the sandbox mode of a request means for a confining backend, decided in one place for
// all of them:
// - "enforce": the confined run; its result, output or error, is the result.
// - "audit": the confined run; its output is the result. When it ends with any error (an exec
//   refusal, a start failure, a time-out, a collection failure), the audit event is recorded
//   (telemetry/audit.hpp) with the capability the error names ("unknown" when none), the
//   request's scope and the program, and the request is run once more unconfined, with the time
//   limit that was in force for the confined run; that result is the result and the first error
//   is dropped. A confined run that timed out has had its processes killed before the rerun.
// - "bypass": only the unconfined runner; the confined run is never started.

#include <chrono>
#include <functional>
#include <optional>

#include "agent_async/task.hpp"
#include "agent_sandbox/spawn_request.hpp"
#include "agent_sandbox/telemetry/audit.hpp"

namespace agent_sandbox::backend {

// The confined run of one backend over a request, started only when needed.
using ConfinedRun = std::function<agent_async::Task<SpawnResult>(const SpawnRequest&)>;

// Runs `request` by its mode (see above) with `confined` as the confined run. `limit_in_force`
// is the limit the confined run applies when the request has none (none when it applies
// none); the audit rerun uses it too. `sink` receives the audit event. The request and the sink
// must outlive the operation (the caller awaits at once). Await on an io_context thread.
[[nodiscard]] agent_async::Task<SpawnResult> run_with_mode(const SpawnRequest& request, ConfinedRun confined,
                                                           std::optional<std::chrono::nanoseconds> limit_in_force,
                                                           const telemetry::AuditSink& sink);

}  // namespace agent_sandbox::backend
