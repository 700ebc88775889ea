/*
 * Adds capabilities to, and removes them from, an extension that is already registered. Both work
 * inside the extensions table's update of the handle, so an unknown handle leaves the
 * not-registered error as the outcome. An add first runs every check and changes nothing if one
 * fails. It then records each tool, worker and team both in the shared name tables and in the
 * extension's declared lists with their positions. A removal drops only the names the handle owns,
 * then rebuilds the position maps from the lists that remain.
 */
#include <cstddef>
#include <string>
#include <unordered_set>
#include <utility>

#include "agent_async/semaphore.hpp"
#include "agent_runtime/registry/registry.hpp"
#include "agent_runtime/registry/registry_errors.hpp"
#include "registry/registry_tables.hpp"

namespace agent_runtime::registry {
namespace {

using agent_proto::Capabilities;
using agent_proto::FrameworkError;
using detail::RegistryTables;
using detail::StoredExtension;

// Every check of an add, reading the tables and changing nothing; the workers' schemas as
// `compiled` found them.
std::expected<void, FrameworkError> check_add(const Registry& registry, const RegistryTables& tables,
                                              const Capabilities& added, const std::vector<CompiledWorker>& compiled) {
  // Policies run before any name check, so a refused declaration reports the policy's error even
  // if its name is also taken.
  for (const auto& worker : added.workers) {
    if (auto accepted = registry.run_policies(worker); !accepted) return accepted;
  }
  for (const auto& team : added.teams) {
    if (auto accepted = registry.run_policies(team); !accepted) return accepted;
  }
  std::unordered_set<std::string_view> tools;
  for (const auto& tool : added.tools) {
    // A tool name is refused when another extension holds it or when it appears twice in this
    // message; e.g. tools a, b, a fail on the second a.
    if (tables.tools.contains(tool.name) || !tools.insert(tool.name).second) {
      return std::unexpected(already_registered(OwnedKind::tool, tool.name));
    }
  }
  std::unordered_set<std::string_view> workers;
  for (std::size_t i = 0; i < added.workers.size(); ++i) {
    const auto& worker = added.workers[i];
    if (tables.workers.contains(worker.name) || !workers.insert(worker.name).second) {
      return std::unexpected(already_registered(OwnedKind::worker, worker.name));
    }
    // `compiled` is read by the worker's index, so it must line up with `added.workers`.
    if (!compiled[i].schemas) return std::unexpected(compiled[i].schemas.error());
    if (auto valid = ensure_concurrency_nonzero(worker.name, worker.concurrency); !valid) return valid;
  }
  return {};
}

}  // namespace

std::expected<CapabilityNames, FrameworkError> Registry::add_capabilities(std::string_view handle,
                                                                         const Capabilities& added) {
  return add_capabilities(handle, added, compile_workers(added.workers));
}

std::expected<CapabilityNames, FrameworkError> Registry::add_capabilities(std::string_view handle,
                                                                         const Capabilities& added,
                                                                         std::vector<CompiledWorker> compiled) {
  RegistryTables& tables = *tables_;
  // Compiled for other declarations than these (a caller's fault): compiled again here.
  if (compiled.size() != added.workers.size()) compiled = compile_workers(added.workers);
  // Stays the not-registered error unless the update finds the handle and its callback sets
  // another outcome.
  std::expected<CapabilityNames, FrameworkError> outcome = std::unexpected(handle_not_registered(handle));
  tables.extensions.update(handle, [&](StoredExtension& stored) {
    if (auto checked = check_add(*this, tables, added, compiled); !checked) {
      outcome = std::unexpected(std::move(checked).error());
      return;
    }
    const std::string owner(handle);
    Capabilities& declared = stored.entry.capabilities;
    CapabilityNames names;
    for (const auto& tool : added.tools) {
      tables.tools.insert_or_assign(tool.name, owner);
      // A new tool's position is the list's length before the append, so positions match list
      // indices.
      stored.tool_positions.emplace(tool.name, declared.tools.size());
      declared.tools.push_back(tool);
      names.tools.push_back(tool.name);
    }
    for (std::size_t i = 0; i < added.workers.size(); ++i) {
      const auto& worker = added.workers[i];
      tables.workers.insert_or_assign(worker.name, owner);
      // A fresh semaphore with the worker's concurrency replaces any held under the name.
      tables.worker_semaphores.insert_or_assign(worker.name,
                                                std::make_shared<agent_async::Semaphore>(worker.concurrency));
      stored.worker_positions.emplace(worker.name, declared.workers.size());
      if (compiled[i].digest) stored.worker_digests.emplace(worker.name, *compiled[i].digest);
      if (compiled[i].large) tables.large_workers.insert_or_assign(worker.name, owner);
      stored.worker_schemas.emplace(worker.name, std::move(*compiled[i].schemas));
      declared.workers.push_back(worker);
      names.workers.push_back(worker.name);
    }
    for (const auto& team : added.teams) {
      // Teams pass only the policies, not a duplicate check; a team name already present is
      // overwritten.
      tables.teams.insert_or_assign(team.name, team);
      declared.teams.push_back(team);
      names.teams.push_back(team.name);
    }
    outcome = std::move(names);
  });
  return outcome;
}

std::expected<CapabilityNames, FrameworkError> Registry::remove_capabilities(
    std::string_view handle, const agent_proto::RemovedCapabilities& removed) {
  RegistryTables& tables = *tables_;
  std::expected<CapabilityNames, FrameworkError> outcome = std::unexpected(handle_not_registered(handle));
  tables.extensions.update(handle, [&](StoredExtension& stored) {
    const auto owned = [&handle](const std::string& owner) { return owner == handle; };
    Capabilities& declared = stored.entry.capabilities;
    CapabilityNames names;
    for (const auto& name : removed.tools) {
      // A tool not held by this handle is skipped and left out of the returned names.
      if (!tables.tools.erase_if(name, owned)) continue;
      std::erase_if(declared.tools, [&name](const auto& tool) { return tool.name == name; });
      names.tools.push_back(name);
    }
    for (const auto& name : removed.workers) {
      // The semaphore and large-worker entry go while the name is still the handle's, so a
      // registration that claims the freed name keeps its own semaphore.
      if (!tables.workers.read(name, owned).value_or(false)) continue;
      tables.worker_semaphores.erase(name);
      tables.large_workers.erase_if(name, owned);
      tables.workers.erase_if(name, owned);
      std::erase_if(declared.workers, [&name](const auto& worker) { return worker.name == name; });
      stored.worker_digests.erase(name);
      stored.worker_schemas.erase(name);
      names.workers.push_back(name);
    }
    for (const auto& name : removed.teams) {
      const auto removed_teams =
          std::erase_if(declared.teams, [&name](const auto& team) { return team.name == name; });
      // Teams are matched in the extension's own list; a name the extension never declared leaves
      // the shared team table alone.
      if (removed_teams == 0) continue;
      tables.teams.erase(name);
      names.teams.push_back(name);
    }
    // The positions follow the lists.
    stored.tool_positions.clear();
    for (std::size_t i = 0; i < declared.tools.size(); ++i) stored.tool_positions.emplace(declared.tools[i].name, i);
    stored.worker_positions.clear();
    for (std::size_t i = 0; i < declared.workers.size(); ++i) {
      stored.worker_positions.emplace(declared.workers[i].name, i);
    }
    outcome = std::move(names);
  });
  return outcome;
}

}  // namespace agent_runtime::registry
