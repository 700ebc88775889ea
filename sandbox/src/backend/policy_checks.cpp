#include "agent_sandbox/backend/policy_checks.hpp"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "agent_proto/text/utf8.hpp"
#include "agent_sandbox/policy/capability_lists.hpp"
#include "agent_sandbox/sandbox_errors.hpp"

namespace agent_sandbox::backend {
namespace {

// The last name component of a path: trailing "/" and "." components do not count, and a path
// that ends in ".." or has no name (such as "/") has none. The empty text when there is none or
// it is not valid UTF-8.
std::string file_name_text(const std::string& path) {
  std::string_view rest(path);
  while (true) {
    while (rest.ends_with('/')) rest.remove_suffix(1);
    const std::size_t slash = rest.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last == "." && slash != std::string_view::npos) {
      rest = rest.substr(0, slash);
      continue;
    }
    if (last.empty() || last == "." || last == ".." || !agent_proto::text::is_valid_utf8(last)) return {};
    return std::string(last);
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> effective_env(const policy::EffectivePolicy& policy) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (policy.effective.env.empty()) return pairs;
  const std::set<std::string_view> names(policy.effective.env.begin(), policy.effective.env.end());
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, equals);
    if (!names.contains(name) || !agent_proto::text::is_valid_utf8(text)) continue;
    pairs.emplace_back(std::string(name), std::string(text.substr(equals + 1)));
  }
  return pairs;
}

std::expected<std::filesystem::path, agent_proto::FrameworkError> check_exec_allowed(
    const std::filesystem::path& program, const policy::EffectivePolicy& policy) {
  const std::string full = agent_proto::text::to_utf8_lossy(program.native());
  const std::string file_name = file_name_text(program.native());
  const auto& allowed = policy.effective.exec;
  // The system reads a path only up to a NUL byte, so such a path would start another program
  // than the one named.
  const bool has_nul = program.native().find('\0') != std::string::npos;
  const bool named = !has_nul && std::any_of(allowed.begin(), allowed.end(), [&](const std::string& entry) {
    return entry == full || entry == file_name;
  });
  if (named) return program;
  if (!policy.declared.exec.empty()) {
    return std::unexpected(err_denied("exec", policy.declared.exec, policy.granted.exec, full));
  }
  return std::unexpected(err_undeclared("exec", full));
}

std::string_view code_to_capability(const agent_proto::FrameworkError& error) {
  if (!error.details || !error.details->is_object()) return "unknown";
  const auto found = error.details->find("capability");
  if (found == error.details->end() || !found->is_string()) return "unknown";
  const auto& text = found->get_ref<const std::string&>();
  for (const std::string_view capability : policy::kCapabilities) {
    if (text == capability) return capability;
  }
  return "unknown";
}

}  // namespace agent_sandbox::backend
