#include "agent_sandbox/policy/policy_resolver.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "agent_sandbox/backend/host_lookup.hpp"
#include "agent_sandbox/policy/capability_lists.hpp"
#include "agent_sandbox/policy/fs_entry.hpp"
#include "agent_sandbox/policy/glob_pattern.hpp"
#include "agent_sandbox/sandbox_errors.hpp"

namespace agent_sandbox::policy {
namespace {

using agent_proto::FrameworkError;
using agent_proto::Sandbox;

// The two file-system capabilities: the first two of the fixed order.
constexpr std::size_t kFsCapabilities = 2;

// The override table a recognised scope kind looks in; none for any other kind.
const SandboxOverrideTable* table_for(const SandboxConfig& config, std::string_view kind) {
  if (kind == "extension") return &config.extensions;
  if (kind == "team") return &config.teams;
  if (kind == "worker") return &config.workers;
  if (kind == "tool") return &config.tools;
  if (kind == "skill") return &config.skills;
  return nullptr;
}

const SandboxLevelOverride* entry_named(const SandboxOverrideTable& table, std::string_view name) {
  const auto found = table.find(std::string(name));
  return found == table.end() ? nullptr : &found->second;
}

// Every entry of a file-system list in its normal form, or the first entry that has none.
std::expected<std::vector<std::string>, std::string> normalise_list(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const std::string& entry : entries) {
    auto normal = normalise_fs_entry(entry);
    if (!normal) return std::unexpected(entry);
    out.push_back(std::move(*normal));
  }
  return out;
}

// The granted lists as patterns for matching: a leading "~/" of a file-system grant expanded,
// so that it meets declared paths in their normal form.
Sandbox grant_patterns(Sandbox granted) {
  for (std::size_t i = 0; i < kFsCapabilities; ++i) {
    for (std::string& entry : granted.*kCapabilityLists[i]) entry = backend::expand_tilde_linux(entry);
  }
  return granted;
}

// The override's lists, file-system entries in their normal form, when every list narrows
// `effective` (`check`, capability by capability in order); otherwise the widening error of the
// first capability that does not, with the override's list as given. A file-system entry without
// a normal form cannot be shown to narrow anything.
std::expected<Sandbox, FrameworkError> narrowing_request(const agent_proto::SandboxOverride& per_run,
                                                         const Sandbox& effective) {
  const Sandbox as_given = per_run.as_sandbox();
  Sandbox requested = as_given;
  for (std::size_t i = 0; i < kCapabilities.size(); ++i) {
    const auto member = kCapabilityLists[i];
    const auto widening = [&] {
      return err_override_widening(kCapabilities[i], as_given.*member, effective.*member);
    };
    if (i < kFsCapabilities) {
      auto normal = normalise_list(requested.*member);
      if (!normal) return std::unexpected(widening());
      requested.*member = std::move(*normal);
    }
    if (!check(kCapabilities[i], effective.*member, requested.*member)) return std::unexpected(widening());
  }
  return requested;
}

}  // namespace

std::string ResolvedScope::label() const {
  std::string out = kind;
  out.push_back('.');
  out.append(name);
  return out;
}

std::expected<EffectivePolicy, FrameworkError> PolicyResolver::resolve(
    const SandboxConfig& config, const Sandbox& declared, std::span<const ResolvedScope> scopes,
    std::optional<std::string_view> principal_scope, const std::optional<agent_proto::SandboxOverride>& per_run) {
  EffectivePolicy policy;
  policy.granted = Sandbox{config.default_allow_fs_read, config.default_allow_fs_write, config.default_allow_net,
                           config.default_allow_exec, config.default_allow_env};
  policy.mode = config.mode;
  policy.scopes.emplace_back("global");
  const auto apply = [&policy](const SandboxLevelOverride& entry, std::string label) {
    policy.granted = unite(std::move(policy.granted), entry.as_sandbox());
    if (entry.mode) policy.mode = *entry.mode;
    policy.scopes.push_back(std::move(label));
  };

  if (principal_scope) {
    if (const auto* entry = entry_named(config.principal_scopes, *principal_scope)) {
      apply(*entry, "principal_scope." + std::string(*principal_scope));
    }
  }
  // The last scope first, so that the most specific one (the first) is applied last and its
  // mode wins.
  for (auto scope = scopes.rbegin(); scope != scopes.rend(); ++scope) {
    const SandboxOverrideTable* table = table_for(config, scope->kind);
    if (table == nullptr) continue;
    if (const auto* entry = entry_named(*table, scope->name)) apply(*entry, scope->label());
  }

  Sandbox candidates = declared;
  for (std::size_t i = 0; i < kFsCapabilities; ++i) {
    const auto member = kCapabilityLists[i];
    auto normal = normalise_list(declared.*member);
    if (!normal) {
      return std::unexpected(err_denied(kCapabilities[i], declared.*member, policy.granted.*member, normal.error()));
    }
    candidates.*member = std::move(*normal);
  }
  policy.effective = intersect(candidates, grant_patterns(policy.granted));

  if (per_run) {
    auto requested = narrowing_request(*per_run, policy.effective);
    if (!requested) return std::unexpected(std::move(requested).error());
    policy.effective = intersect(policy.effective, *requested);
    policy.scopes.emplace_back("per_run_override");
  }

  policy.declared = declared;
  return policy;
}

std::expected<void, FrameworkError> check(std::string_view capability, const std::vector<std::string>& current,
                                          const std::vector<std::string>& requested) {
  if (requested.empty()) return {};
  const bool narrows =
      !current.empty() && std::all_of(requested.begin(), requested.end(), [&](const std::string& entry) {
        return std::any_of(current.begin(), current.end(),
                           [&](const std::string& allowed) { return covers(allowed, entry); });
      });
  if (!narrows) return std::unexpected(err_override_widening(capability, requested, current));
  return {};
}

std::expected<void, FrameworkError> check_no_widening(const agent_proto::SandboxOverride& per_run,
                                                      const Sandbox& effective) {
  auto requested = narrowing_request(per_run, effective);
  if (!requested) return std::unexpected(std::move(requested).error());
  return {};
}

}  // namespace agent_sandbox::policy
