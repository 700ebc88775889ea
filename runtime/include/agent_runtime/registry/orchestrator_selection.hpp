#pragma once

// The outcome of choosing the orchestrator that plans a submission: none (the submission runs
// without planning) or a copy of the chosen orchestrator's declaration. It does not say which
// extension offers the orchestrator.

#include <optional>
#include <utility>

#include "agent_proto/capability/orchestrator_declaration.hpp"

namespace agent_runtime::registry {

class OrchestratorSelection {
 public:
  // No orchestrator: the submission runs without planning.
  [[nodiscard]] static OrchestratorSelection None() { return OrchestratorSelection(std::nullopt); }
  // The orchestrator declared by `declaration` (a copy).
  [[nodiscard]] static OrchestratorSelection of(agent_proto::OrchestratorDeclaration declaration) {
    return OrchestratorSelection(std::move(declaration));
  }

  [[nodiscard]] bool is_none() const noexcept { return !orchestrator_.has_value(); }
  // The chosen declaration, or null for none. Views into the selection.
  [[nodiscard]] const agent_proto::OrchestratorDeclaration* orchestrator() const noexcept {
    return orchestrator_ ? &*orchestrator_ : nullptr;
  }

  friend bool operator==(const OrchestratorSelection&, const OrchestratorSelection&) = default;

 private:
  explicit OrchestratorSelection(std::optional<agent_proto::OrchestratorDeclaration> orchestrator)
      : orchestrator_(std::move(orchestrator)) {}

  std::optional<agent_proto::OrchestratorDeclaration> orchestrator_;
};

}  // namespace agent_runtime::registry
