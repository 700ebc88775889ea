#include "agent_sandbox/policy/fs_entry.hpp"

#include "agent_sandbox/backend/host_lookup.hpp"

namespace agent_sandbox::policy {

std::optional<std::string> normalise_fs_entry(std::string_view entry) {
  const std::string expanded = backend::expand_tilde_linux(entry);
  // A NUL byte ends the path where the system reads it, so the rest would never be matched
  // against what is bound.
  if (!expanded.starts_with('/') || expanded.find('\0') != std::string::npos) return std::nullopt;
  std::string out;
  std::string_view rest(expanded);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    if (component == "..") return std::nullopt;
    out.push_back('/');
    out.append(component);
  }
  if (out.empty()) out = "/";
  return out;
}

}  // namespace agent_sandbox::policy
