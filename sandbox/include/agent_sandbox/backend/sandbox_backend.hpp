#pragma once

// The execution backend interface: how a tool's or skill's script runs as a child process under
// a policy. The runtime server chooses one backend when it is built (backend/selection.hpp) and
// keeps it as a shared handle; every sandboxed call hands it a SpawnRequest and awaits the run.
// The implementations keep no state of their own between runs (only the audit sink they were
// built with), so one instance serves any number of concurrent calls from any task.

#include <memory>
#include <string>

#include "agent_async/task.hpp"
#include "agent_sandbox/backend/backend_kind.hpp"
#include "agent_sandbox/spawn_request.hpp"

namespace agent_sandbox::backend {

class SandboxBackend {
 public:
  virtual ~SandboxBackend() = default;

  // Appends the backend's debug text, its type name ("UnrestrictedBackend", ...), to `out`.
  virtual void fmt(std::string& out) const = 0;

  // The backend's kind.
  [[nodiscard]] virtual BackendKind kind() const = 0;

  // Runs `request`. Completes with the output of a run whose program ended (whatever its status)
  // or with the run's error: a refusal of the policy (SANDBOX_*), TOOL_EXECUTION_ERROR when the
  // process cannot be started or its output not collected, TOOL_TIMEOUT when it outlives its
  // limit (its whole process group is then killed). The operation owns the request. The backend
  // must outlive the operation; await it on an io_context thread. Dropping or cancelling the
  // operation kills the run's processes.
  [[nodiscard]] virtual agent_async::Task<SpawnResult> spawn(SpawnRequest request) const = 0;
};

// A shared handle on one backend; copies may be used from any task.
using SharedBackend = std::shared_ptr<const SandboxBackend>;

}  // namespace agent_sandbox::backend
