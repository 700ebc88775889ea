#pragma once

// The part of a confined run that the bubblewrap and Docker backends share once their command
// line is built: start the launcher ("bwrap" or "docker") by name, feed it the request's input,
// collect both streams and its exit status under the limit in force, and report failures with
// the launcher's own wording.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent_async/task.hpp"
#include "agent_sandbox/backend/backend_kind.hpp"
#include "agent_sandbox/spawn_request.hpp"

namespace agent_sandbox::backend {

// The limit of a confined run whose request has none.
inline constexpr std::chrono::nanoseconds kConfinedDefaultLimit = std::chrono::seconds(60);

struct ConfinedCommand {
  BackendKind kind = BackendKind::bubblewrap;  // bubblewrap or docker
  std::vector<std::string> args;
  std::vector<std::string> environment;
  std::optional<std::string> cwd;
};

// Starts "bwrap" (kind bubblewrap) or "docker" (kind docker) with `command`, the request's input
// and the limit timeout-or-60-seconds. Completes with the output (backend `command.kind`) or
// TOOL_EXECUTION_ERROR "Failed to spawn `bwrap`: {}" / "Failed to spawn `docker run`: {}",
// TOOL_TIMEOUT "sandboxed call exceeded {whole seconds}s", TOOL_EXECUTION_ERROR
// "wait_with_output failed: {}". The request must outlive the operation.
[[nodiscard]] agent_async::Task<SpawnResult> run_confined(const SpawnRequest& request, ConfinedCommand command);

}  // namespace agent_sandbox::backend
