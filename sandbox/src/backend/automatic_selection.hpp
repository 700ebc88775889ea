#pragma once

// The automatic choice of a backend for a given answer of the kernel-release test, apart from
// reading the kernel release, so that the order of preference can be checked on any host.

#include <expected>

#include "agent_proto/error/framework_error.hpp"
#include "agent_sandbox/backend/sandbox_backend.hpp"
#include "agent_sandbox/telemetry/audit.hpp"

namespace agent_sandbox::backend {

// Landlock when `landlock_available`; else bubblewrap when "bwrap" is in PATH; else Docker when
// "docker" is; else SANDBOX_BACKEND_UNAVAILABLE (unrestricted, "no native sandbox available and
// `docker` is not on PATH"). Reads PATH.
[[nodiscard]] std::expected<SharedBackend, agent_proto::FrameworkError> select_automatically(bool landlock_available,
                                                                                             telemetry::AuditSink sink);

}  // namespace agent_sandbox::backend
