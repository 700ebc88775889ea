#pragma once

// What a backend reads from a resolved policy before it starts a program: whether the program
// may run (the exec check of confined runs), which environment variables the child sees, and,
// after a failed run, which capability its error names. None of these keeps state or takes a
// lock; `effective_env` reads the process environment, which the runtime does not change while
// it serves calls.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_proto/error/framework_error.hpp"
#include "agent_sandbox/policy/policy_resolver.hpp"

namespace agent_sandbox::backend {

// The (name, value) pairs of the server's environment, in its own order, whose names the
// policy's effective env list holds exactly (entries are names here, not patterns). A listed
// name the environment does not hold adds nothing; entries whose name or value is not valid
// UTF-8 are skipped. Never fails.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> effective_env(const policy::EffectivePolicy& policy);

// `program`, unchanged, when an entry of the policy's effective exec list equals the program's
// full text or its file name exactly (no patterns, no path normalisation) and the program holds
// no NUL byte (the system would start the path cut short there). Otherwise
// SANDBOX_DENIED (err_denied with "exec", the declared and granted exec lists and the full
// text) when the call declared exec entries, or SANDBOX_UNDECLARED (err_undeclared with "exec"
// and the full text) when it declared none. Texts are the path's bytes with invalid UTF-8
// replaced by U+FFFD; a file name that is not valid UTF-8 is the empty text. Pure.
[[nodiscard]] std::expected<std::filesystem::path, agent_proto::FrameworkError> check_exec_allowed(
    const std::filesystem::path& program, const policy::EffectivePolicy& policy);

// The capability an error names: the text under "capability" of its object of details when it
// is one of "fs_read", "fs_write", "net", "exec", "env" (exactly); "unknown" in every other case.
// Pure.
[[nodiscard]] std::string_view code_to_capability(const agent_proto::FrameworkError& error);

}  // namespace agent_sandbox::backend
