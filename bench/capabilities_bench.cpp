// Speed of reading what an extension declares at registration: the capabilities of a register
// message with 50 tools, 50 workers (each with three bindings), 5 teams, interceptors,
// webhooks and schedules, read from the message's JSON value and written back; and the sandbox
// needs read from a skill's YAML front matter, the document parse included.

#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "agent_proto/capability/capabilities.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/types/sandbox.hpp"
#include "agent_proto/yaml/document.hpp"
#include "support/registration.hpp"

namespace agent_proto {
namespace capabilities_bench {
namespace {

// The number of tools, workers and teams in the register payload.
constexpr int kTools = 50;
constexpr int kWorkers = 50;
constexpr int kTeams = 5;

// An object schema with a required "text" string and an optional "limit" integer. It is reused for
// tool parameters and for the input and output schemas of workers and teams.
Json schema() {
  return Json{{"type", "object"},
              {"properties", {{"text", {{"type", "string"}}}, {"limit", {{"type", "integer"}}}}},
              {"required", Json::array({"text"})}};
}

Json register_payload() {
  Json tools = Json::array();
  for (int i = 0; i < kTools; ++i) {
    // Tools are named tool_0 to tool_49, and each carries a cost class and a sandbox with one
    // network entry.
    tools.push_back({{"name", "tool_" + std::to_string(i)},
                     {"description", "A tool"},
                     {"parameters", schema()},
                     {"cost_class", "moderate"},
                     {"sandbox", {{"net", Json::array({"api.example.com:443"})}}}});
  }
  Json workers = Json::array();
  for (int i = 0; i < kWorkers; ++i) {
    // Each worker has one binding of each form the payload uses: a plain dotted path, a literal
    // object and an input-field object. It also has a required tool, a condition expression and a
    // validation policy for "limit".
    workers.push_back({{"name", "worker_" + std::to_string(i)},
                       {"description", "A worker"},
                       {"input_schema", schema()},
                       {"output_schema", schema()},
                       {"bindings",
                        {{"text", "worker_0.text"},
                         {"limit", {{"type", "literal"}, {"value", 10}}},
                         {"topic", {{"type", "input"}, {"field", "topic"}}}}},
                       {"tools_required", Json::array({"tool_0"})},
                       {"conditions", {{"expression", "worker_0.ok == true"}}},
                       {"validation_policies", {{"limit", "coerce"}}}});
  }
  Json teams = Json::array();
  for (int i = 0; i < kTeams; ++i) {
    // Each team mixes two worker names with one nested node, "inner", that refers to team_0. Its
    // exit is that nested node, and it has one loop between worker_0 and worker_1 with
    // max_iterations 3.
    teams.push_back({{"name", "team_" + std::to_string(i)},
                     {"description", "A team"},
                     {"input_schema", schema()},
                     {"output_schema", schema()},
                     {"nodes", Json::array({"worker_0", "worker_1", {{"id", "inner"}, {"team", "team_0"}}})},
                     {"entry", "worker_0"},
                     {"exit", "inner"},
                     {"loop_configs", Json::array({{{"between", Json::array({"worker_0", "worker_1"})},
                                                    {"condition", "worker_1.done == true"},
                                                    {"max_iterations", 3}}})}});
  }
  // The top-level keys hold the arrays above together with one orchestrator, two interceptor
  // hooks, one webhook aimed at team_0 and one schedule aimed at team_1.
  return Json{{"tools", tools},
              {"workers", workers},
              {"teams", teams},
              {"orchestrator", {{"name", "planner"}, {"description", "Plans"}, {"api_key", "sk-secret"}}},
              {"interceptors", Json::array({{{"hook", "before_tool_execution"}}, {{"hook", "after_model_call"}}})},
              {"webhooks", Json::array({{{"name", "github"}, {"target", "team_0"}}})},
              {"schedules", Json::array({{{"name", "nightly"}, {"cron_expr", "0 2 * * *"}, {"target", "team_1"}}})}};
}

// The payload is built once, so only reading it into Capabilities is timed. The result is kept
// from being optimized away but is not checked.
void BM_ReadCapabilitiesFromValue(benchmark::State& state) {
  const Json payload = register_payload();
  for (auto _ : state) {
    auto caps = encoding::from_json<Capabilities>(payload);
    benchmark::DoNotOptimize(caps);
  }
}
QUELMO_BENCHMARK(BM_ReadCapabilitiesFromValue);

// The payload is read once before timing, so only writing is measured. If that read fails, the
// benchmark is skipped without running any iteration.
void BM_WriteCapabilitiesToValue(benchmark::State& state) {
  auto caps = encoding::from_json<Capabilities>(register_payload());
  if (!caps) {
    state.SkipWithError("payload does not read");
    return;
  }
  for (auto _ : state) {
    Json written = encoding::to_json(*caps);
    benchmark::DoNotOptimize(written);
  }
}
QUELMO_BENCHMARK(BM_WriteCapabilitiesToValue);

// The third top-level entry, capabilities, holds lists in flow form and in block form, and ends
// with an env key that has no value.
constexpr std::string_view kFrontMatter =
    "name: deploy\n"
    "description: Deploys the service\n"
    "capabilities:\n"
    "  fs_read: [/srv/app, /etc/app]\n"
    "  fs_write:\n"
    "    - /srv/app/releases\n"
    "  net: [registry.example.com:443, api.example.com:443]\n"
    "  exec: [git, make, docker]\n"
    "  env:\n";

// The YAML parse sits inside the loop, so each time includes reading the whole document as well as
// decoding the sandbox.
void BM_ReadSandboxFromFrontMatter(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = yaml::parse(kFrontMatter);
    if (!doc) {
      state.SkipWithError("front matter does not parse");
      return;
    }
    // Entry 2 is the capabilities entry (0 is name, 1 is description). at() throws if the parse
    // yields fewer than three entries.
    auto sandbox = encoding::from_yaml<Sandbox>(doc->entries.at(2).value);
    benchmark::DoNotOptimize(sandbox);
  }
}
QUELMO_BENCHMARK(BM_ReadSandboxFromFrontMatter);

}  // namespace
}  // namespace capabilities_bench
}  // namespace agent_proto
