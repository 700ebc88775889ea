#pragma once

// The unconfined runner and the backend made of it. `run_unrestricted` starts the request's
// program as an ordinary child process: no file-system, network or program confinement, only
// the filtered environment (exactly the pairs of effective_env; PATH included only when listed),
// the request's input on standard input, both output streams captured (at most
// kMaxCapturedBytes each) and the request's time limit, if any. It is also the fallback of the
// confined backends: mode "bypass", the rerun after a failed confined run in mode "audit", and
// the Landlock backend without "bwrap" outside mode "enforce".

#include <optional>
#include <string>

#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_sandbox/backend/sandbox_backend.hpp"
#include "agent_sandbox/spawn_request.hpp"

namespace agent_sandbox::backend {

// Runs `request` unconfined, reading only its program, args, policy (for the environment), cwd,
// stdin_bytes and timeout; no exec check is made and the mode is not read. The time limit counts
// from the start of the child and covers the writing of the input. Completes with the output
// (backend unrestricted) or with:
// - TOOL_EXECUTION_ERROR "Failed to spawn '{program}': {os text}" when the process cannot start;
// - TOOL_TIMEOUT "sandboxed call to '{program}' exceeded timeout {whole seconds}s" when the limit
//   passes first (the child's process group is killed);
// - TOOL_EXECUTION_ERROR "wait_with_output failed: {os text}" when reading or waiting fails.
// The program is written as text with invalid UTF-8 replaced. The request must outlive the
// operation (the caller awaits at once). Await on an io_context thread.
[[nodiscard]] agent_async::Task<SpawnResult> run_unrestricted(const SpawnRequest& request);

// The backend whose every run is run_unrestricted, whatever the request's mode.
//
// A backend made by `selection_fallback` stands in for a backend that could not be selected: it
// refuses every run in mode "enforce" (that mode never runs a program unconfined) with the
// SANDBOX_BACKEND_UNAVAILABLE error it was given, and runs the other modes unconfined.
class UnrestrictedBackend final : public SandboxBackend {
 public:
  UnrestrictedBackend() = default;

  // The stand-in for a failed selection; `refusal` is returned for runs in mode "enforce".
  [[nodiscard]] static UnrestrictedBackend selection_fallback(agent_proto::FrameworkError refusal);

  void fmt(std::string& out) const override;
  [[nodiscard]] BackendKind kind() const override { return BackendKind::unrestricted; }
  [[nodiscard]] agent_async::Task<SpawnResult> spawn(SpawnRequest request) const override;

 private:
  std::optional<agent_proto::FrameworkError> enforce_refusal_;
};

}  // namespace agent_sandbox::backend
