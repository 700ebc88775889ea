#pragma once

// The read-only view of registered declarations that team closure reads through: a worker or a
// team by name. The registry implements it over its live maps; `InMemoryRegistryView` holds
// fixed declarations for tests and tools. Every lookup returns an independent copy, so the
// closure never holds on to registry state, and a declaration may vanish between two lookups.

#include <optional>
#include <string_view>

#include "agent_proto/capability/team_declaration.hpp"
#include "agent_proto/capability/worker_declaration.hpp"

namespace agent_dag::closure {

class RegistryView {
 public:
  virtual ~RegistryView() = default;

  // A copy of the worker registered under `name`, or none. Must not fail otherwise; called on
  // the closure's thread, and may take and release the implementation's own locks.
  virtual std::optional<agent_proto::WorkerDeclaration> get_worker(std::string_view name) const = 0;
  // A copy of the team registered under `name`, or none; as `get_worker`.
  virtual std::optional<agent_proto::TeamDeclaration> get_team(std::string_view name) const = 0;
};

}  // namespace agent_dag::closure
