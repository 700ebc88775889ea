/*
 * Turns a backend name, or the automatic order, into a shared backend or a refusal of a given
 * kind. Internal choices carry a Refusal, which as_result turns into a backend-unavailable error
 * for the public calls. choose_backend always returns a backend: a refusal becomes an unrestricted
 * fallback that carries the refusal plus the fix text. With that fallback, runs in mode enforce
 * are refused while others run unconfined, and both outcomes are logged.
 */
#include "agent_sandbox/backend/selection.hpp"

#include <memory>
#include <string>
#include <utility>

#include "agent_log/dispatch.hpp"
#include "agent_sandbox/backend/bubblewrap_backend.hpp"
#include "agent_sandbox/backend/docker_backend.hpp"
#include "agent_sandbox/backend/host_lookup.hpp"
#include "agent_sandbox/backend/landlock_backend.hpp"
#include "agent_sandbox/backend/unrestricted_backend.hpp"
#include "agent_sandbox/sandbox_errors.hpp"
#include "backend/automatic_selection.hpp"
#include "backend/enforce_refusal.hpp"

namespace agent_sandbox::backend {
namespace {

using agent_proto::FrameworkError;

constexpr std::string_view kSelectionLogTarget = "agent_sandbox::backend";

// Why a backend cannot be provided: the kind refused and the reason.
struct Refusal {
  BackendKind kind = BackendKind::unrestricted;
  std::string reason;
};
using Selected = std::expected<SharedBackend, Refusal>;

FrameworkError refusal_error(const Refusal& refusal) { return err_backend_unavailable(refusal.kind, refusal.reason); }

// Order: Landlock when the given probe says so, then bwrap, then docker on PATH; with none of
// them, the refusal is of kind unrestricted.
Selected automatic(bool landlock_available, telemetry::AuditSink sink) {
  if (landlock_available) return std::make_shared<const LinuxLandlockBackend>(std::move(sink));
  if (which("bwrap")) return std::make_shared<const LinuxBubblewrapBackend>(std::move(sink));
  if (which("docker")) return std::make_shared<const DockerBackend>(std::move(sink));
  return std::unexpected(Refusal{BackendKind::unrestricted, "no native sandbox available and `docker` is not on PATH"});
}

Selected by_name(std::string_view name, telemetry::AuditSink sink) {
  // "auto" probes the kernel release itself; select_automatically instead takes that answer from
  // its caller.
  if (name == "auto") return automatic(LinuxLandlockBackend::is_available(), std::move(sink));
  if (name == "docker") {
    // Only PATH is checked; the daemon named in the refusal text is not contacted here.
    if (which("docker")) return std::make_shared<const DockerBackend>(std::move(sink));
    return std::unexpected(Refusal{BackendKind::docker, "`docker` is not on PATH or daemon is unreachable"});
  }
  if (name == "seatbelt") return std::unexpected(Refusal{BackendKind::seatbelt, "Seatbelt is macOS-only"});
  if (name == "landlock") {
    if (LinuxLandlockBackend::is_available()) return std::make_shared<const LinuxLandlockBackend>(std::move(sink));
    return std::unexpected(Refusal{BackendKind::landlock, "Linux kernel < 5.13 or Landlock not enabled"});
  }
  if (name == "bubblewrap") {
    if (which("bwrap")) return std::make_shared<const LinuxBubblewrapBackend>(std::move(sink));
    return std::unexpected(Refusal{BackendKind::bubblewrap, "`bwrap` is not on PATH"});
  }
  if (name == "appcontainer") {
    return std::unexpected(Refusal{BackendKind::appcontainer,
                                   "AppContainer requires Windows and the optional build feature `windows-sandbox`"});
  }
  // The unrestricted backend gets no sink and no stored refusal.
  if (name == "unrestricted") return std::make_shared<const UnrestrictedBackend>();
  // An unknown name is refused under kind unrestricted, with the name quoted in the reason.
  return std::unexpected(Refusal{BackendKind::unrestricted, "unknown backend '" + std::string(name) + "'"});
}

std::expected<SharedBackend, FrameworkError> as_result(Selected selected) {
  if (!selected) return std::unexpected(refusal_error(selected.error()));
  return std::move(*selected);
}

}  // namespace

std::expected<SharedBackend, FrameworkError> select_automatically(bool landlock_available, telemetry::AuditSink sink) {
  return as_result(automatic(landlock_available, std::move(sink)));
}

std::expected<SharedBackend, FrameworkError> auto_select_backend(telemetry::AuditSink sink) {
  return as_result(automatic(LinuxLandlockBackend::is_available(), std::move(sink)));
}

std::expected<SharedBackend, FrameworkError> named_backend(std::string_view name, telemetry::AuditSink sink) {
  return as_result(by_name(name, std::move(sink)));
}

BackendChoice choose_backend(std::string_view name, telemetry::AuditSink sink) {
  BackendChoice choice;
  auto selected = by_name(name, std::move(sink));
  if (selected) {
    choice.backend = std::move(*selected);
    // A Landlock backend without bwrap still runs programs, unconfined, in modes audit and bypass,
    // so it is kept; only enforce is marked as impossible.
    if (choice.backend->kind() == BackendKind::landlock && !which("bwrap")) {
      choice.cannot_confine = LinuxLandlockBackend::enforce_without_bwrap();
    }
  } else {
    const Refusal& refusal = selected.error();
    // The error reported for the selection keeps the bare reason; only cannot_confine gains the
    // enforce fix text.
    choice.selection_error = refusal_error(refusal);
    agent_log::warn(kSelectionLogTarget,
                    "Sandbox backend '" + std::string(name) +
                        "' unavailable; falling back to unrestricted (every sandboxed call will surface "
                        "SandboxBackendUnavailable)",
                    {{"error", choice.selection_error->text()}});
    choice.cannot_confine = err_backend_unavailable(refusal.kind, refusal.reason + std::string(kEnforceFix));
    choice.backend =
        std::make_shared<const UnrestrictedBackend>(UnrestrictedBackend::selection_fallback(*choice.cannot_confine));
  }
  // Reached both for a refused name and for Landlock without bwrap.
  if (choice.cannot_confine) {
    agent_log::error(kSelectionLogTarget, "Sandbox cannot confine: runs in mode enforce are refused",
                     {{"error", choice.cannot_confine->text()}});
  }
  return choice;
}

}  // namespace agent_sandbox::backend
