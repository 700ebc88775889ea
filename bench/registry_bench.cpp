// The extension registry on the paths every connection and request takes: registering and then
// unregistering one extension that declares 20 workers and 20 tools (the registry holding 100
// other extensions meanwhile), and, with 100 extensions registered, looking a worker up by name
// (through its owner's entry) and choosing the subscribers of a runtime event. Each of the 100
// extensions declares three workers, three tools and the event patterns "<its name>.*" and
// "agent.*"; every fourth one also "*". Also two registrations whose cost must grow with N, not
// N²: N workers beside a team of N other names, and N workers with N teams that each list the
// last of them.

#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent_runtime/registry/registry.hpp"
#include "support/registration.hpp"

namespace registry_bench {
namespace {

using agent_auth::scope::Scope;
using agent_proto::Capabilities;
using agent_proto::Json;
using agent_runtime::registry::Registry;

constexpr int kExtensions = 100;

Json object_schema() {
  return Json{{"type", "object"},
              {"properties", {{"query", {{"type", "string"}}}, {"limit", {{"type", "integer"}}}}},
              {"required", {"query"}}};
}

agent_proto::WorkerDeclaration worker(std::string name) {
  agent_proto::WorkerDeclaration declaration;
  declaration.name = std::move(name);
  declaration.description = "a worker";
  declaration.input_schema = object_schema();
  declaration.output_schema = object_schema();
  declaration.concurrency = 4;
  return declaration;
}

agent_proto::ToolDeclaration tool(std::string name) {
  agent_proto::ToolDeclaration declaration;
  declaration.name = std::move(name);
  declaration.description = "a tool";
  declaration.parameters = object_schema();
  return declaration;
}

Capabilities capabilities_of(const std::string& prefix, int workers, int tools) {
  Capabilities capabilities;
  for (int i = 0; i < workers; ++i) capabilities.workers.push_back(worker(prefix + "_worker_" + std::to_string(i)));
  for (int i = 0; i < tools; ++i) capabilities.tools.push_back(tool(prefix + "_tool_" + std::to_string(i)));
  return capabilities;
}

void register_or_abort(Registry& registry, const std::string& name, Capabilities capabilities) {
  const auto registered = registry.register_with_handle("handle-" + name, name, "1.0.0", std::move(capabilities),
                                                        agent_proto::Permissions{}, std::nullopt, Scope::admin);
  if (!registered) std::abort();
}

Registry registry_of_100() {
  Registry registry;
  for (int i = 0; i < kExtensions; ++i) {
    const std::string name = "ext" + std::to_string(i);
    Capabilities capabilities = capabilities_of(name, 3, 3);
    capabilities.events_subscribe = {name + ".*", "agent.*"};
    if (i % 4 == 0) capabilities.events_subscribe.push_back("*");
    register_or_abort(registry, name, std::move(capabilities));
  }
  return registry;
}

// Registers `capabilities` as the extension "newcomer" and unregisters it again, once per
// iteration.
void register_and_unregister(benchmark::State& state, Registry& registry, const Capabilities& capabilities) {
  for (auto _ : state) {
    register_or_abort(registry, "newcomer", capabilities);
    registry.unregister("handle-newcomer");
  }
}

// A team of the given members.
agent_proto::TeamDeclaration team_of(std::string name, std::vector<agent_proto::NodeRef> members) {
  agent_proto::TeamDeclaration team;
  team.name = std::move(name);
  team.description = "a team";
  team.nodes = std::move(members);
  return team;
}

void BM_RegisterAndUnregister20Workers20Tools(benchmark::State& state) {
  Registry registry = registry_of_100();
  register_and_unregister(state, registry, capabilities_of("newcomer", 20, 20));
}
QUELMO_BENCHMARK(BM_RegisterAndUnregister20Workers20Tools);

// One Register message declaring N workers and a team of N members, none of which is one of
// those workers (so no team is analysed): registration looks each member name up among the N.
void BM_RegisterNWorkersBesideATeamOfNOtherNames(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  Registry registry;
  Capabilities capabilities = capabilities_of("newcomer", count, 0);
  std::vector<agent_proto::NodeRef> absent;
  for (int i = 0; i < count; ++i) absent.emplace_back("absent_" + std::to_string(i));
  capabilities.teams.push_back(team_of("roster", std::move(absent)));
  register_and_unregister(state, registry, capabilities);
  state.SetComplexityN(state.range(0));
}
QUELMO_BENCHMARK(BM_RegisterNWorkersBesideATeamOfNOtherNames)->Arg(2000)->Arg(16000)->Arg(32000)->Complexity();

// One Register message declaring N workers and N teams that each list the last of them: every
// team is analysed, and each analysis looks that worker up by name in its owner's entry.
void BM_RegisterNWorkersAndNTeamsOfTheLast(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  Registry registry;
  Capabilities capabilities = capabilities_of("newcomer", count, 0);
  const agent_proto::NodeRef last(capabilities.workers.back().name);
  for (int i = 0; i < count; ++i) capabilities.teams.push_back(team_of("team_" + std::to_string(i), {last}));
  register_and_unregister(state, registry, capabilities);
  state.SetComplexityN(state.range(0));
}
QUELMO_BENCHMARK(BM_RegisterNWorkersAndNTeamsOfTheLast)->Arg(2000)->Arg(8000)->Arg(16000)->Complexity();

void BM_GetWorkerAmong100Extensions(benchmark::State& state) {
  const Registry registry = registry_of_100();
  std::vector<std::string> names;
  for (int i = 0; i < kExtensions; ++i) names.push_back("ext" + std::to_string(i) + "_worker_" + std::to_string(i % 3));
  std::size_t next = 0;
  for (auto _ : state) {
    auto found = registry.get_worker(names[next]);
    benchmark::DoNotOptimize(found);
    next = (next + 1) % names.size();
  }
}
QUELMO_BENCHMARK(BM_GetWorkerAmong100Extensions);

// "agent.started" is selected by every extension (100 handles, sorted); "ext7.ready" by one
// extension's own pattern and the 25 "*" subscriptions.
void BM_GetEventSubscribersAmong100Extensions(benchmark::State& state, const char* event_type) {
  const Registry registry = registry_of_100();
  for (auto _ : state) {
    auto handles = registry.get_event_subscribers(event_type);
    benchmark::DoNotOptimize(handles);
  }
}
QUELMO_BENCHMARK_CAPTURE(BM_GetEventSubscribersAmong100Extensions, all_100, "agent.started");
QUELMO_BENCHMARK_CAPTURE(BM_GetEventSubscribersAmong100Extensions, own_and_star, "ext7.ready");

}  // namespace
}  // namespace registry_bench
