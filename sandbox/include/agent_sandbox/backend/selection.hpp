#pragma once

// Choosing the backend from the [sandbox] key `backend`, once, when the runtime server is built.
// A configured name gives its backend when the host can provide it; "auto" prefers Landlock
// (a 5.13 or later kernel), then bubblewrap, then Docker, and never chooses the unrestricted
// backend. The names of other systems' sandboxes are accepted as names and always refused.
// Selection keeps no state and takes no lock; it looks at the host (PATH, the kernel release)
// at every call.

#include <expected>
#include <optional>
#include <string_view>

#include "agent_proto/error/framework_error.hpp"
#include "agent_sandbox/backend/sandbox_backend.hpp"
#include "agent_sandbox/telemetry/audit.hpp"

namespace agent_sandbox::backend {

// The backend named `name`, compared byte for byte: "auto" (auto_select_backend), "docker" (when
// which("docker") finds it), "landlock" (when LinuxLandlockBackend::is_available), "bubblewrap"
// (when which("bwrap") finds it), "unrestricted" (always). Refusals, all SANDBOX_BACKEND_UNAVAILABLE:
// docker "`docker` is not on PATH or daemon is unreachable"; "seatbelt" always, "Seatbelt is
// macOS-only"; landlock "Linux kernel < 5.13 or Landlock not enabled"; bubblewrap "`bwrap` is
// not on PATH"; "appcontainer" always; any other name as kind unrestricted with "unknown backend
// '{name}'". The Docker daemon is not contacted. `sink` goes to the backend for its audit events.
[[nodiscard]] std::expected<SharedBackend, agent_proto::FrameworkError> named_backend(std::string_view name,
                                                                                      telemetry::AuditSink sink = {});

// The automatic choice: LinuxLandlockBackend when is_available (whatever else is installed);
// otherwise LinuxBubblewrapBackend when "bwrap" is in PATH; otherwise DockerBackend when "docker"
// is; otherwise SANDBOX_BACKEND_UNAVAILABLE for kind unrestricted, "no native sandbox available
// and `docker` is not on PATH".
[[nodiscard]] std::expected<SharedBackend, agent_proto::FrameworkError> auto_select_backend(
    telemetry::AuditSink sink = {});

// The runtime server's choice.
struct BackendChoice {
  // Never null: the selected backend, or the unconfined stand-in when selection failed.
  SharedBackend backend;
  // The selection's refusal, when it failed.
  std::optional<agent_proto::FrameworkError> selection_error;
  // Set when the chosen backend cannot confine, so that every run in mode "enforce" will be
  // refused: the refusal those runs get.
  std::optional<agent_proto::FrameworkError> cannot_confine;
};

// named_backend(name). When it fails, the backend is UnrestrictedBackend::selection_fallback,
// which runs modes "audit" and "bypass" unconfined and refuses mode "enforce" with the
// selection's refusal, its reason extended by the fix; a warning carrying the refusal is logged.
// When the choice cannot confine (that fallback, or the Landlock backend while "bwrap" is not in
// PATH), an error naming the fix is logged as well. Never fails.
[[nodiscard]] BackendChoice choose_backend(std::string_view name, telemetry::AuditSink sink = {});

}  // namespace agent_sandbox::backend
