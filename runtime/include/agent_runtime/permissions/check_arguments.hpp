#pragma once

// The permission check of a call's arguments against what the called extension declared: a
// tool call ("tool." and the tool's name, TOOL_PERMISSION_DENIED) or a worker dispatch
// ("worker." and the worker's name, WORKER_PERMISSION_DENIED) is refused, before it is sent,
// when its arguments reference a path, host or environment variable outside the owning
// extension's `Permissions`. The callers take the permissions from the registry and make no
// check when it holds none for the tool or worker.
//
// Each reference is tested against the declared list of its kind:
// - fs_path: refused when `fs_paths` is empty; allowed when an entry is exactly "*", "**" or
//   "**/*"; otherwise refused when a component of the path (between "/") is "..", since paths
//   are matched as written and "/data/*" would otherwise allow "/data/../etc/shadow"; otherwise
//   allowed when an entry, compiled as a glob pattern, matches the whole path: case-sensitive,
//   "*" and "?" also match "/", a whole-component "**" followed by "/" also matches zero
//   components ("/data/**/x" allows "/data/x"); an entry that is not a valid pattern allows only
//   the path equal to it. No normalisation, no "~" expansion, no resolution of "." or "..";
// - network: allowed when an entry is exactly "*"; refused when `network` is empty; otherwise
//   allowed when the host equals an entry, or an entry is "*." + suffix and the host ends with
//   "." + suffix with at least one character before that dot (ASCII case ignored on both
//   sides);
// - env_var: refused when `env_vars` is empty; allowed when an entry equals the name exactly.

#include <expected>
#include <span>
#include <string_view>

#include "agent_proto/capability/permissions.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/error/framework_error_code.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_runtime/permissions/argument_scan.hpp"
#include "agent_runtime/permissions/reference.hpp"

namespace agent_runtime::permissions {

// Whether `permissions` allow `reference`, by the rules of its kind above. Pure.
[[nodiscard]] bool is_allowed(const Reference& reference, const agent_proto::Permissions& permissions);

// Scans `arguments` (from the top, with no key: a top-level string and the elements of a
// top-level array are only read as URLs and variable references), skipping the members that
// `unchecked` names with their exact values, and tests each reference in scan order. Succeeds when all are allowed. Errors, with the caller's `code`, not retryable:
// - at the first reference refused: "{subject} references {kind} '{value}' outside declared
//   permissions", details {"declared": the declared list of that kind in declaration order,
//   "kind": "fs_path", "network" or "env_var", "subject": `subject`, "value": the reference's
//   value};
// - when the arguments nest arrays and objects more than 128 deep, so that they cannot be
//   scanned whole, and no reference met before the part too deep is refused: "{subject}
//   arguments nest deeper than 128 levels", details {"subject": `subject`}.
// Pure; the arguments are only read.
[[nodiscard]] std::expected<void, agent_proto::FrameworkError> check_arguments(
    const agent_proto::Json& arguments, const agent_proto::Permissions& permissions,
    agent_proto::FrameworkErrorCode code, std::string_view subject, std::span<const UncheckedMember> unchecked = {});

}  // namespace agent_runtime::permissions
