#pragma once

// The four refusals of the sandbox, each built by one named constructor so that the code, the
// wording and the detail keys are the same wherever it arises: policy resolution (a per-run
// override that widens, a declared path that cannot be normalised), backend selection, the exec
// check before a confined run, and the tool-call handler. Every error is a FrameworkError with
// an object of details, not retryable and without partial output. Process-level failures of a
// run (TOOL_EXECUTION_ERROR, TOOL_TIMEOUT) are built by the backends, without details.

#include <span>
#include <string>
#include <string_view>

#include "agent_proto/error/framework_error.hpp"
#include "agent_sandbox/backend/backend_kind.hpp"

namespace agent_sandbox {

// SANDBOX_UNDECLARED "Sandbox: capability '{capability}' is not declared on the manifest;
// attempted target '{target}'." with details {capability, attempted_target}. The call declared
// nothing for the capability it tried to use. Never fails.
[[nodiscard]] agent_proto::FrameworkError err_undeclared(std::string_view capability,
                                                         std::string_view attempted_target);

// SANDBOX_DENIED "Sandbox: capability '{capability}' for '{target}' was rejected by the
// (declared n granted) intersection." with details {capability, declared, granted,
// attempted_target}; the two lists are arrays of their entries in order (empty arrays when
// empty). Never fails.
[[nodiscard]] agent_proto::FrameworkError err_denied(std::string_view capability, std::span<const std::string> declared,
                                                     std::span<const std::string> granted,
                                                     std::string_view attempted_target);

// SANDBOX_OVERRIDE_WIDENING "Sandbox: per-run override tried to widen '{capability}'; only
// narrowing is allowed." with details {capability, requested, current_policy}. Never fails.
[[nodiscard]] agent_proto::FrameworkError err_override_widening(std::string_view capability,
                                                                std::span<const std::string> requested,
                                                                std::span<const std::string> current);

// SANDBOX_BACKEND_UNAVAILABLE "Sandbox backend '{name of kind}' is unavailable: {reason}" with
// details {backend: name of kind, reason}. Never fails.
[[nodiscard]] agent_proto::FrameworkError err_backend_unavailable(backend::BackendKind kind, std::string_view reason);

}  // namespace agent_sandbox
