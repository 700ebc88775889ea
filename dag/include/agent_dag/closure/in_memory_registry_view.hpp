#pragma once

// A `RegistryView` over declarations held in memory: filled by `add_worker`/`add_team`, read by
// closure computations. Meant for tests and for tools that close a team without a live registry.
// Not thread-safe while it is being changed; concurrent lookups on an unchanging view are fine.

#include <map>
#include <string>
#include <string_view>

#include "agent_dag/closure/registry_view.hpp"

namespace agent_dag::closure {

class InMemoryRegistryView final : public RegistryView {
 public:
  // Registers a copy of `worker` under its name, replacing a worker of the same name.
  void add_worker(agent_proto::WorkerDeclaration worker);
  // Registers a copy of `team` under its name, replacing a team of the same name.
  void add_team(agent_proto::TeamDeclaration team);
  // Forgets the worker or team of that name; an unknown name changes nothing.
  void remove_worker(std::string_view name);
  void remove_team(std::string_view name);

  std::optional<agent_proto::WorkerDeclaration> get_worker(std::string_view name) const override;
  std::optional<agent_proto::TeamDeclaration> get_team(std::string_view name) const override;

 private:
  std::map<std::string, agent_proto::WorkerDeclaration, std::less<>> workers_;
  std::map<std::string, agent_proto::TeamDeclaration, std::less<>> teams_;
};

}  // namespace agent_dag::closure
