// Speed of the sandbox: whether a wildcard entry covers a path, resolving the policy of one call
// against a configuration with an entry in every override table (as every script call does), and
// the cost of one run of "/usr/bin/true" unconfined and under bubblewrap (process start, pipes,
// collection and reaping); beside them, the same program run as a script tool through the runtime
// server, directly and under bubblewrap, so that the script tool's own share shows (the lookup of
// its capabilities, the environment without secrets or the policy's resolution, the arguments as
// JSON and the conversion of the output).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_runtime/script_tools/script_run.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_sandbox/backend/bubblewrap_backend.hpp"
#include "agent_sandbox/backend/unrestricted_backend.hpp"
#include "agent_sandbox/policy/glob_pattern.hpp"
#include "agent_sandbox/policy/policy_resolver.hpp"
#include "support/registration.hpp"

namespace sandbox_bench {
namespace {

using agent_proto::Sandbox;
using agent_sandbox::SpawnRequest;
using agent_sandbox::SpawnResult;
using agent_sandbox::policy::PolicyResolver;
using agent_sandbox::policy::ResolvedScope;
using agent_sandbox::policy::SandboxConfig;
using agent_sandbox::policy::SandboxLevelOverride;
using agent_sandbox::policy::SandboxMode;

void BM_CoversPath(benchmark::State& state) {
  const std::string entry = "/data/*/reports/*.csv";
  const std::string path = "/data/team-analytics/reports/2024/quarter-1/summary.csv";
  for (auto _ : state) benchmark::DoNotOptimize(agent_sandbox::policy::covers(entry, path));
}
QUELMO_BENCHMARK(BM_CoversPath);

SandboxConfig layered_config() {
  SandboxConfig config;
  config.default_allow_fs_read = {"/usr/*", "/data/*", "/srv/shared/*"};
  config.default_allow_net = {"api.example.com", "*.internal"};
  config.default_allow_exec = {"python3", "sh"};
  config.default_allow_env = {"HOME", "LANG"};
  SandboxLevelOverride entry;
  entry.mode = SandboxMode::audit;
  entry.allow_fs_write = {"/tmp/out/*"};
  entry.allow_exec = {"pdftotext"};
  for (int i = 0; i < 50; ++i) {
    const std::string name = "name-" + std::to_string(i);
    config.extensions[name] = entry;
    config.teams[name] = entry;
    config.workers[name] = entry;
    config.tools[name] = entry;
    config.skills[name] = entry;
    config.principal_scopes[name] = entry;
  }
  return config;
}

void BM_ResolvePolicy(benchmark::State& state) {
  const SandboxConfig config = layered_config();
  const Sandbox declared{{"/data/reports/q1.csv", "/etc/passwd"},
                         {"/tmp/out/run-1"},
                         {"api.example.com"},
                         {"python3", "pdftotext"},
                         {"HOME"}};
  const std::vector<ResolvedScope> scopes = {ResolvedScope("skill", "name-7"), ResolvedScope("tool", "name-8")};
  for (auto _ : state) {
    benchmark::DoNotOptimize(PolicyResolver::resolve(config, declared, scopes, "name-1", std::nullopt));
  }
}
QUELMO_BENCHMARK(BM_ResolvePolicy);

SpawnRequest true_request() {
  SpawnRequest request;
  request.scope = ResolvedScope("skill", "bench");
  request.policy.effective.exec = {"true"};
  request.policy.declared.exec = {"true"};
  request.program = "/usr/bin/true";
  request.timeout = std::chrono::seconds(30);
  return request;
}

std::optional<SpawnResult> run_once(agent_async::Task<SpawnResult> task) {
  boost::asio::io_context io;
  std::optional<SpawnResult> result;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr, SpawnResult value) { result = std::move(value); });
  io.run();
  return result;
}

void BM_RunUnrestricted(benchmark::State& state) {
  const SpawnRequest request = true_request();
  for (auto _ : state) benchmark::DoNotOptimize(run_once(agent_sandbox::backend::run_unrestricted(request)));
}
QUELMO_BENCHMARK(BM_RunUnrestricted)->Unit(benchmark::kMillisecond);

void BM_RunBubblewrap(benchmark::State& state) {
  const SpawnRequest request = true_request();
  const agent_sandbox::backend::LinuxBubblewrapBackend backend;
  for (auto _ : state) benchmark::DoNotOptimize(run_once(backend.spawn(request)));
}
QUELMO_BENCHMARK(BM_RunBubblewrap)->Unit(benchmark::kMillisecond);

// A runtime server whose sandbox is configured by `backend` and `mode`, allowed to run "true".
std::shared_ptr<const agent_runtime::server::RuntimeServer> script_server(std::string backend, SandboxMode mode) {
  agent_runtime::config::RuntimeConfig config;
  config.sandbox.backend = std::move(backend);
  config.sandbox.mode = mode;
  config.sandbox.default_allow_exec = {"true"};
  return std::make_shared<const agent_runtime::server::RuntimeServer>(
      agent_runtime::server::RuntimeServer::with_registries(
          std::move(config),
          std::make_shared<const agent_providers::registry::ProviderRegistry>(
              agent_providers::registry::ProviderRegistry::with_default_models()),
          std::make_shared<agent_skills::registry::SkillRegistry>(20), std::make_shared<agent_async::BlockingPool>(1)));
}

// Runs the script tool "bench.true" (the program /usr/bin/true) once with a small argument.
bool run_tool_once(const std::shared_ptr<const agent_runtime::server::RuntimeServer>& server) {
  boost::asio::io_context io;
  bool ok = false;
  boost::asio::co_spawn(io,
                        agent_runtime::script_tools::run_script_tool(server, "bench.true", "/usr/bin/true",
                                                                     agent_proto::Json{{"page", 1}}),
                        [&](std::exception_ptr error, agent_runtime::script_tools::ScriptRunResult result) {
                          ok = !error && result.has_value();
                        });
  io.run();
  return ok;
}

// A script tool of a skill without declared capabilities, run directly in mode "bypass".
void BM_ScriptToolDirect(benchmark::State& state) {
  const auto server = script_server("unrestricted", SandboxMode::bypass);
  for (auto _ : state) {
    if (!run_tool_once(server)) state.SkipWithError("the script tool failed");
  }
}
QUELMO_BENCHMARK(BM_ScriptToolDirect)->Unit(benchmark::kMillisecond);

// A script tool of a skill that declared "true", confined by bubblewrap in mode "enforce".
void BM_ScriptToolBubblewrap(benchmark::State& state) {
  const auto server = script_server("bubblewrap", SandboxMode::enforce);
  server->script_tool_manifests().insert_or_assign("bench.true", Sandbox{{}, {}, {}, {"true"}, {}});
  for (auto _ : state) {
    if (!run_tool_once(server)) state.SkipWithError("the script tool failed");
  }
}
QUELMO_BENCHMARK(BM_ScriptToolBubblewrap)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sandbox_bench
