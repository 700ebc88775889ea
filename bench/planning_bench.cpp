// What planning a run through an orchestrator costs the runtime besides the model call, with 200
// registered workers (each with a description and small input and output schemas) and 20 teams:
// - the whole overhead of one planning: the settings from the declaration and its configuration
//   entry, the registry snapshot, the assembled system prompt, the planning call's context and
//   options, and the parsing and schema check of a "submit_dag" answer naming five workers;
// - its parts: the snapshot alone and the plan parsing alone;
// - beside them, the floor: writing the already-built snapshot as indented JSON, the text every
//   planning prompt carries.

#include <cstddef>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "agent_auth/scope.hpp"
#include "agent_proto/capability/capabilities.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_providers/completion_options.hpp"
#include "agent_runtime/config/entries.hpp"
#include "agent_runtime/orchestrator/orchestrator_settings.hpp"
#include "agent_runtime/orchestrator/plan.hpp"
#include "agent_runtime/orchestrator/registry_snapshot.hpp"
#include "agent_runtime/orchestrator/submit_dag_tool.hpp"
#include "agent_runtime/orchestrator/system_prompt.hpp"
#include "agent_runtime/registry/registry.hpp"
#include "support/registration.hpp"
#include "support/workflow_declarations.hpp"

namespace planning_bench {
namespace {

using agent_proto::Json;
namespace support = agent_runtime::test_support;

constexpr std::size_t kWorkers = 200;
constexpr std::size_t kTeams = 20;

Json schema() {
  Json properties = Json::object();
  properties["url"] = Json{{"type", "string"}};
  properties["depth"] = Json{{"type", "integer"}, {"minimum", 0}};
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = Json::array({"url"});
  return schema;
}

// A registry holding 200 workers and 20 teams of ten workers each, as one extension declares them.
agent_runtime::registry::Registry populated_registry() {
  Json workers = Json::array();
  for (std::size_t i = 0; i < kWorkers; ++i) {
    Json extra = Json::object();
    extra["description"] = "Fetches and condenses pages of the site section " + std::to_string(i);
    extra["input_schema"] = schema();
    extra["output_schema"] = schema();
    workers.push_back(support::worker_json("worker-" + std::to_string(i), extra));
  }
  Json teams = Json::array();
  for (std::size_t t = 0; t < kTeams; ++t) {
    Json nodes = Json::array();
    for (std::size_t i = 0; i < 10; ++i) nodes.push_back("worker-" + std::to_string(t * 10 + i));
    teams.push_back(support::team_json("team-" + std::to_string(t), nodes));
  }
  auto capabilities = agent_proto::encoding::from_json<agent_proto::Capabilities>(support::capabilities_json(workers, teams));
  if (!capabilities) std::abort();
  agent_runtime::registry::Registry registry;
  auto registered = registry.register_with_handle("h-1", "pages", "1.0.0", std::move(*capabilities),
                                                  agent_proto::Permissions{}, std::nullopt,
                                                  agent_auth::scope::Scope::admin);
  if (!registered) std::abort();
  return registry;
}

agent_proto::OrchestratorDeclaration declaration() {
  agent_proto::OrchestratorDeclaration declared;
  declared.name = "planner";
  declared.description = "plans page digests";
  declared.model = "declared-model";
  declared.system_prompt = "Prefer a team over a list of workers when one fits.";
  return declared;
}

agent_runtime::config::OrchestratorEntry entry() {
  agent_runtime::config::OrchestratorEntry configured;
  configured.model = "planner-model";
  configured.max_tokens = 1024;
  configured.temperature = 0.2;
  return configured;
}

// A model's answer: a line of text, then the "submit_dag" call naming five workers.
std::vector<agent_proto::ContentBlock> answer() {
  Json plan = Json::object();
  plan["workers"] = Json::array({"worker-1", "worker-2", "worker-3", "worker-4", "worker-5"});
  plan["input"] = Json{{"url", "https://example.org/section"}, {"depth", 2}};
  plan["options"] = Json{{"max_parallel", 3}};
  std::vector<agent_proto::ContentBlock> content;
  content.emplace_back(agent_proto::ContentBlock::Text{"Five workers cover the section."});
  content.emplace_back(agent_proto::ContentBlock::ToolUse{"call_1", "submit_dag", std::move(plan)});
  return content;
}

void BM_PlanningOverhead(benchmark::State& state) {
  const auto registry = populated_registry();
  const auto declared = declaration();
  const auto configured = entry();
  const auto content = answer();
  const Json input = Json{{"url", "https://example.org/section"}};
  std::size_t prompt_bytes = 0;
  for (auto _ : state) {
    auto settings = agent_runtime::orchestrator::resolve_orchestrator_settings(declared, &configured);
    if (!settings) std::abort();
    const auto& prompt = std::get<agent_runtime::orchestrator::Inline>(settings->system_prompt).text;
    agent_proto::Context context;
    context.system = agent_runtime::orchestrator::assemble_system_prompt(
        agent_runtime::orchestrator::kOrchestratorPreamble, prompt,
        agent_runtime::orchestrator::format_registry_snapshot(registry));
    context.messages.push_back(agent_proto::ContextMessage{
        agent_proto::Role::user, {agent_proto::ContentBlock(agent_proto::ContentBlock::Text{agent_proto::json::dump_indented(input)})}});
    agent_providers::CompletionOptions options;
    options.tools.push_back(agent_runtime::orchestrator::submit_dag_tool_spec());
    options.max_tokens = settings->max_tokens;
    options.temperature = settings->temperature;
    auto plan = agent_runtime::orchestrator::parse_plan_tool_call(content, declared.name);
    if (!plan) std::abort();
    prompt_bytes = context.system->size();
    benchmark::DoNotOptimize(context);
    benchmark::DoNotOptimize(options);
    benchmark::DoNotOptimize(plan);
  }
  state.counters["prompt_bytes"] = static_cast<double>(prompt_bytes);
}
QUELMO_BENCHMARK(BM_PlanningOverhead)->Unit(benchmark::kMicrosecond);

void BM_RegistrySnapshot(benchmark::State& state) {
  const auto registry = populated_registry();
  for (auto _ : state) benchmark::DoNotOptimize(agent_runtime::orchestrator::format_registry_snapshot(registry));
}
QUELMO_BENCHMARK(BM_RegistrySnapshot)->Unit(benchmark::kMicrosecond);

void BM_PlanParsing(benchmark::State& state) {
  const auto content = answer();
  for (auto _ : state) benchmark::DoNotOptimize(agent_runtime::orchestrator::parse_plan_tool_call(content, "planner"));
}
QUELMO_BENCHMARK(BM_PlanParsing)->Unit(benchmark::kMicrosecond);

// The floor: the snapshot, already built, written as the indented text of the prompt.
void BM_SnapshotTextFloor(benchmark::State& state) {
  const Json snapshot = agent_runtime::orchestrator::format_registry_snapshot(populated_registry());
  for (auto _ : state) benchmark::DoNotOptimize(agent_proto::json::dump_indented(snapshot));
}
QUELMO_BENCHMARK(BM_SnapshotTextFloor)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace planning_bench
