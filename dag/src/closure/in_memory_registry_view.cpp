/*
 * Keeps worker and team declarations in two maps, each keyed by the declaration's own name, and
 * answers lookups from them. Adding under a name that is already present replaces the stored
 * declaration. Removing an absent name does nothing. Lookups return a copy, or nullopt when the
 * name is absent.
 */
#include "agent_dag/closure/in_memory_registry_view.hpp"

#include <utility>

namespace agent_dag::closure {

void InMemoryRegistryView::add_worker(agent_proto::WorkerDeclaration worker) {
  // The name is copied out first so the map key does not depend on the declaration that is moved
  // into the map.
  std::string name = worker.name;
  workers_.insert_or_assign(std::move(name), std::move(worker));
}

void InMemoryRegistryView::add_team(agent_proto::TeamDeclaration team) {
  std::string name = team.name;
  teams_.insert_or_assign(std::move(name), std::move(team));
}

void InMemoryRegistryView::remove_worker(std::string_view name) {
  if (const auto found = workers_.find(name); found != workers_.end()) workers_.erase(found);
}

void InMemoryRegistryView::remove_team(std::string_view name) {
  if (const auto found = teams_.find(name); found != teams_.end()) teams_.erase(found);
}

// The returned optional holds a copy, so later adds or removals do not change what the caller
// already has.
std::optional<agent_proto::WorkerDeclaration> InMemoryRegistryView::get_worker(std::string_view name) const {
  const auto found = workers_.find(name);
  if (found == workers_.end()) return std::nullopt;
  return found->second;
}

std::optional<agent_proto::TeamDeclaration> InMemoryRegistryView::get_team(std::string_view name) const {
  const auto found = teams_.find(name);
  if (found == teams_.end()) return std::nullopt;
  return found->second;
}

}  // namespace agent_dag::closure
