#pragma once

// Registration policies: checks that the runtime may run over the declarations an extension
// registers (each worker, each team, the orchestrator) before they are entered, and over what a
// run is prepared from. A policy only looks at the declaration it is given and accepts it or
// refuses it with an error; it changes nothing. The registry holds the list of policies; this
// file says what a policy is and what it is shown.

#include <expected>
#include <functional>
#include <variant>

#include "agent_proto/capability/orchestrator_declaration.hpp"
#include "agent_proto/capability/team_declaration.hpp"
#include "agent_proto/capability/worker_declaration.hpp"
#include "agent_proto/error/framework_error.hpp"

namespace agent_runtime::policy {

// What a policy inspects: one worker, team or orchestrator declaration, borrowed (not copied)
// for the length of the call. The declaration must outlive the target.
class PolicyTarget {
 public:
  PolicyTarget(const agent_proto::WorkerDeclaration& worker) noexcept : target_(&worker) {}  // NOLINT
  PolicyTarget(const agent_proto::TeamDeclaration& team) noexcept : target_(&team) {}  // NOLINT
  PolicyTarget(const agent_proto::OrchestratorDeclaration& orchestrator) noexcept  // NOLINT
      : target_(&orchestrator) {}

  // The declaration of that kind, or null when the target is of another kind.
  [[nodiscard]] const agent_proto::WorkerDeclaration* worker() const noexcept {
    return get<agent_proto::WorkerDeclaration>();
  }
  [[nodiscard]] const agent_proto::TeamDeclaration* team() const noexcept {
    return get<agent_proto::TeamDeclaration>();
  }
  [[nodiscard]] const agent_proto::OrchestratorDeclaration* orchestrator() const noexcept {
    return get<agent_proto::OrchestratorDeclaration>();
  }

 private:
  template <class Declaration>
  const Declaration* get() const noexcept {
    const auto* held = std::get_if<const Declaration*>(&target_);
    return held == nullptr ? nullptr : *held;
  }

  std::variant<const agent_proto::WorkerDeclaration*, const agent_proto::TeamDeclaration*,
               const agent_proto::OrchestratorDeclaration*>
      target_;
};

// A policy: success to accept the target, or the error that refuses it (returned to the caller
// unchanged). It may be called from any thread, at the same time as itself, and must not wait.
using Policy = std::function<std::expected<void, agent_proto::FrameworkError>(const PolicyTarget&)>;

}  // namespace agent_runtime::policy
