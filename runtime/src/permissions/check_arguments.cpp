/*
 * Checks every reference found in a call's JSON arguments against the declared permissions. `walk`
 * collects file paths, hosts and environment variable names into a vector in scan order, and
 * `is_allowed` tests each one against its own list. Paths are matched by glob unless an entry
 * grants every path, hosts are compared case-insensitively with "*." suffix wildcards, and
 * variables must match exactly. The first refusal becomes an error whose details carry the
 * declared list. A scan that stopped at the nesting limit fails only after every reference it did
 * find has passed.
 */
#include "agent_runtime/permissions/check_arguments.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "agent_proto/text/case.hpp"
#include "agent_runtime/permissions/argument_scan.hpp"
#include "agent_sandbox/policy/glob_pattern.hpp"

namespace agent_runtime::permissions {
namespace {

using agent_proto::FrameworkError;
using agent_proto::Json;

bool allows_every_path(const std::vector<std::string>& entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [](const std::string& entry) { return entry == "*" || entry == "**" || entry == "**/*"; });
}

// Splits on '/' and compares whole components: "a/../b" gives "a", "..", "b" and returns true,
// while "a..b" is one component and returns false. When no '/' is left, `find` returns npos and
// `min` turns it into the size.
bool has_parent_component(std::string_view path) {
  std::size_t start = 0;
  // The loop runs while `start <= size`, so the last component is tested too; after a trailing '/'
  // it is empty, and `start` then becomes size + 1 and ends the loop.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool path_allowed(std::string_view path, const std::vector<std::string>& entries) {
  // An empty list refuses every path, whatever the path is.
  if (entries.empty()) return false;
  if (allows_every_path(entries)) return true;
  if (has_parent_component(path)) return false;
  constexpr agent_sandbox::policy::GlobOptions kPathGlobs{.double_star_matches_zero_components = true};
  return std::any_of(entries.begin(), entries.end(),
                     [&](const std::string& entry) { return agent_sandbox::policy::covers(entry, path, kPathGlobs); });
}

bool host_allowed(std::string_view host, const std::vector<std::string>& entries) {
  // A lone "*" entry allows any host; other entries are lowercased on both sides, so
  // "API.Example.com" matches "api.example.com".
  if (std::find(entries.begin(), entries.end(), "*") != entries.end()) return true;
  const std::string lowered_host = agent_proto::text::lower_ascii(host);
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& entry) {
    const std::string lowered = agent_proto::text::lower_ascii(entry);
    if (lowered == lowered_host) return true;
    if (!lowered.starts_with("*.")) return false;
    // "*.example.com" allows labels in front of "example.com", never "example.com" itself.
    const std::string_view dotted_suffix = std::string_view(lowered).substr(1);
    // `substr(1)` keeps the dot: "*.example.com" gives ".example.com", which "api.example.com"
    // ends with, while "badexample.com" does not.
    return lowered_host.size() > dotted_suffix.size() && lowered_host.ends_with(dotted_suffix);
  });
}

// Picks the list shown in a denial; env_var breaks out of the switch to the final return, so every
// path returns a reference.
const std::vector<std::string>& declared_list(ReferenceKind kind, const agent_proto::Permissions& permissions) {
  switch (kind) {
    case ReferenceKind::fs_path:
      return permissions.fs_paths;
    case ReferenceKind::network:
      return permissions.network;
    case ReferenceKind::env_var:
      break;
  }
  return permissions.env_vars;
}

FrameworkError permission_denied(agent_proto::FrameworkErrorCode code, std::string_view subject,
                                 const Reference& reference, const std::vector<std::string>& declared) {
  // With subject "tool x", a refused host "h" reads "tool x references network 'h' outside
  // declared permissions".
  const std::string kind(kind_text(reference.kind));
  std::string message(subject);
  message += " references ";
  message += kind;
  message += " '";
  message += reference.value;
  message += "' outside declared permissions";
  Json details = Json::object();
  details["subject"] = std::string(subject);
  details["kind"] = kind;
  details["value"] = reference.value;
  details["declared"] = declared;
  return FrameworkError(code, std::move(message)).with_details(std::move(details));
}

FrameworkError too_deep(agent_proto::FrameworkErrorCode code, std::string_view subject) {
  std::string message(subject);
  message += " arguments nest deeper than " + std::to_string(kMaxScanNesting) + " levels";
  Json details = Json::object();
  details["subject"] = std::string(subject);
  return FrameworkError(code, std::move(message)).with_details(std::move(details));
}

}  // namespace

bool is_allowed(const Reference& reference, const agent_proto::Permissions& permissions) {
  switch (reference.kind) {
    case ReferenceKind::fs_path:
      return path_allowed(reference.value, permissions.fs_paths);
    case ReferenceKind::network:
      // An empty network list refuses every host.
      return !permissions.network.empty() && host_allowed(reference.value, permissions.network);
    case ReferenceKind::env_var:
      // Variable names are compared exactly, so case matters.
      return std::find(permissions.env_vars.begin(), permissions.env_vars.end(), reference.value) !=
             permissions.env_vars.end();
  }
  // Reached only for a kind outside the three enumerators, which is refused.
  return false;
}

std::expected<void, FrameworkError> check_arguments(const Json& arguments, const agent_proto::Permissions& permissions,
                                                    agent_proto::FrameworkErrorCode code, std::string_view subject,
                                                    std::span<const UncheckedMember> unchecked) {
  std::vector<Reference> references;
  // `walk` returns false when some part nested too deeply; the references collected up to that
  // point are still checked.
  const bool scanned_whole = walk(arguments, std::nullopt, references, unchecked);
  // The references met before a part too deep to scan come first, so the first refusal in scan
  // order is the one reported.
  for (const Reference& reference : references) {
    if (!is_allowed(reference, permissions)) {
      return std::unexpected(permission_denied(code, subject, reference, declared_list(reference.kind, permissions)));
    }
  }
  // The depth error is reported only when every reference that was found is allowed.
  if (!scanned_whole) return std::unexpected(too_deep(code, subject));
  return {};
}

}  // namespace agent_runtime::permissions
