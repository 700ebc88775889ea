#pragma once

// Policy resolution: what one tool or script call may use. The grants of the [sandbox] section
// are combined in a fixed order of layers (the global defaults, the override for the caller's
// principal scope, the overrides for the call's scopes), the call's declared capabilities are
// kept where a grant covers them, and an optional per-run override may then only narrow the
// result. Resolution is a pure computation over its arguments: it keeps no state and takes no
// lock, so any number of calls may resolve at once against one configuration.
//
// File-system entries are compared in their normal form (policy/fs_entry.hpp): declared and
// override paths are normalised, and a granted path's leading "~/" is expanded, before they are
// matched; the effective lists hold the normalised paths that the backends bind.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/types/sandbox.hpp"
#include "agent_sandbox/policy/sandbox_config.hpp"

namespace agent_sandbox::policy {

// One configuration scope of a call. The kinds "extension", "team", "worker", "tool" and "skill"
// are recognised (each looks in the override table of its name); any other kind contributes
// nothing.
struct ResolvedScope {
  std::string kind;
  std::string name;

  ResolvedScope() = default;
  // Copies both texts.
  ResolvedScope(std::string_view scope_kind, std::string_view scope_name) : kind(scope_kind), name(scope_name) {}

  // "{kind}.{name}".
  [[nodiscard]] std::string label() const;

  friend bool operator==(const ResolvedScope&, const ResolvedScope&) = default;
};

// The resolved policy of one call; it owns copies of everything it holds.
struct EffectivePolicy {
  // What the call may use: the declared entries that the configuration grants, narrowed by the
  // per-run override when one was given. File-system entries are in their normal form.
  agent_proto::Sandbox effective;
  // A copy of the declared capabilities, as passed in.
  agent_proto::Sandbox declared;
  // The defaults united with every applied override (not the per-run override), as written.
  agent_proto::Sandbox granted;
  // Labels of the applied layers in order: "global", then "principal_scope.{name}", then the
  // labels of the matching call scopes, then "per_run_override".
  std::vector<std::string> scopes;
  SandboxMode mode = SandboxMode::enforce;

  friend bool operator==(const EffectivePolicy&, const EffectivePolicy&) = default;
};

struct PolicyResolver {
  // The effective policy of a call that declared `declared`, made in the scopes `scopes` (the
  // first one is the most specific), by a caller whose principal scope is `principal_scope`,
  // with the optional `per_run` override:
  // 1. granted = the five default lists; mode = the section's mode; scopes = ["global"].
  // 2. The `principal_scopes` entry named exactly `principal_scope`, when there is one, then each
  //    call scope from the last to the first whose kind is recognised and whose table holds an
  //    entry under exactly its name, is applied: its lists are united into granted, its mode
  //    (when set) replaces the mode, its label is appended. So the first matching call scope
  //    with a mode decides the mode, and any call scope with a mode beats the principal scope.
  // 3. effective = every declared entry that a granted entry covers, in declared order.
  // 4. With `per_run`: each capability in the order fs_read, fs_write, net, exec, env is
  //    checked with `check`; then effective keeps only the entries that an override entry
  //    covers, and "per_run_override" is appended.
  // Errors: SANDBOX_DENIED (err_denied with the capability, the declared and granted lists of
  // it and the entry) for the first declared fs_read or fs_write entry that has no normal form
  // (policy/fs_entry.hpp); SANDBOX_OVERRIDE_WIDENING for the first
  // capability whose override list `check` refuses (also when one of its file-system entries
  // cannot be normalised). Only reads its arguments; reads HOME.
  [[nodiscard]] static std::expected<EffectivePolicy, agent_proto::FrameworkError> resolve(
      const SandboxConfig& config, const agent_proto::Sandbox& declared, std::span<const ResolvedScope> scopes,
      std::optional<std::string_view> principal_scope, const std::optional<agent_proto::SandboxOverride>& per_run);
};

// Whether a per-run override's list `requested` for `capability` narrows `current`: it passes
// when `requested` is empty, fails when `requested` is not empty and `current` is, and otherwise
// passes only when every requested entry is covered by some entry of `current`. The failure is
// err_override_widening(capability, requested, current). Pure.
[[nodiscard]] std::expected<void, agent_proto::FrameworkError> check(std::string_view capability,
                                                                     const std::vector<std::string>& current,
                                                                     const std::vector<std::string>& requested);

// `check` for the five capabilities in the order fs_read, fs_write, net, exec, env, with the
// override's lists as requested and `effective`'s as current; the first failure is returned and
// the later capabilities are not examined. File-system entries of the override are compared in
// their normal form (policy/fs_entry.hpp); an entry that has none fails its capability. The
// error carries the override's list as given. Reads HOME; pure otherwise.
[[nodiscard]] std::expected<void, agent_proto::FrameworkError> check_no_widening(
    const agent_proto::SandboxOverride& per_run, const agent_proto::Sandbox& effective);

}  // namespace agent_sandbox::policy
