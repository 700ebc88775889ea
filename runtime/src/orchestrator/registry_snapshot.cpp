/*
 * Builds the JSON listing of registered teams and workers, giving each one's name, description and
 * schemas, with each list sorted by name.
 */
#include "agent_runtime/orchestrator/registry_snapshot.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace agent_runtime::orchestrator {

namespace {

using agent_proto::Json;

template <class Declaration>
Json entry(const Declaration& declaration) {
  return Json{{"name", declaration.name},
              {"description", declaration.description},
              {"input_schema", declaration.input_schema},
              {"output_schema", declaration.output_schema}};
}

// The entries of the names that `lookup` still finds, sorted by name.
template <class Lookup>
Json entries(std::vector<std::string> names, Lookup lookup) {
  // Sorting makes the output independent of the order in which the registry lists names.
  std::sort(names.begin(), names.end());
  Json out = Json::array();
  for (const auto& name : names) {
    // A name whose lookup no longer finds a declaration is skipped.
    if (auto declaration = lookup(name)) out.push_back(entry(*declaration));
  }
  return out;
}

}  // namespace

Json format_registry_snapshot(const registry::Registry& registry) {
  Json workers = entries(registry.list_workers(), [&](const std::string& name) { return registry.get_worker(name); });
  Json teams = entries(registry.list_teams(), [&](const std::string& name) { return registry.get_team(name); });
  return Json{{"teams", std::move(teams)}, {"workers", std::move(workers)}};
}

}  // namespace agent_runtime::orchestrator
