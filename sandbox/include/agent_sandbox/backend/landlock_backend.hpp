#pragma once

// The Landlock backend installs no kernel access rules of its own: at every run it looks for
// "bwrap" in PATH and, when it is found, runs the request exactly as the bubblewrap backend
// would (its kind stays landlock, the output's backend is bubblewrap). Without "bwrap":
// - mode "enforce" never runs a program unconfined: the run is refused with
//   SANDBOX_BACKEND_UNAVAILABLE, naming the fix;
// - mode "audit" makes the run with the unconfined runner in place of the confined one, and a
//   run that ends with an error is recorded and run once more, unconfined;
// - mode "bypass" runs the program unconfined.

#include <string>

#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_sandbox/backend/sandbox_backend.hpp"
#include "agent_sandbox/telemetry/audit.hpp"

namespace agent_sandbox::backend {

class LinuxLandlockBackend final : public SandboxBackend {
 public:
  // `sink` receives the audit events of mode "audit".
  explicit LinuxLandlockBackend(telemetry::AuditSink sink = {}) : sink_(std::move(sink)) {}

  // Whether the running kernel's release ("/proc/sys/kernel/osrelease") is 5.13 or later
  // (landlock_release_supported); false when the file cannot be read. Whether Landlock is
  // enabled in the kernel is not asked. Reads the file at every call.
  [[nodiscard]] static bool is_available();

  // The refusal of a run in mode "enforce" when "bwrap" is not in PATH: SANDBOX_BACKEND_UNAVAILABLE
  // for landlock, whose reason says that "bwrap" is missing and names the fix. Never fails.
  [[nodiscard]] static agent_proto::FrameworkError enforce_without_bwrap();

  void fmt(std::string& out) const override;
  [[nodiscard]] BackendKind kind() const override { return BackendKind::landlock; }
  [[nodiscard]] agent_async::Task<SpawnResult> spawn(SpawnRequest request) const override;

 private:
  telemetry::AuditSink sink_;
};

}  // namespace agent_sandbox::backend
