// Speed of the sandbox: whether a wildcard entry covers a path, resolving the policy of one call
// against a configuration with an entry in every override table (as every script call does), and
// the cost of one run of "/usr/bin/true" unconfined and under bubblewrap (process start, pipes,
// collection and reaping).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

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

}  // namespace
}  // namespace sandbox_bench
