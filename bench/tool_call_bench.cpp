// Tool calls through the runtime, end to end over its Unix socket: a client (a plain blocking
// stand-in on the frame codec) sends "tool.call", one at a time, waiting for each answer; stand-in
// extensions serve the tool and the interceptors from threads of their own, each answering at
// once; the server core runs on one io_context thread. Everything lives in this process.
//
// Counted, each as the time of one call (p50_us, p99_us beside the mean):
// - BM_BareRoundTrip: a request the method table refuses at once (an unknown method), the floor
//   of any request: the client's frame to the runtime and back;
// - BM_WorkerDispatch: "worker.dispatch" of a no-op worker, the floor of a call that the runtime
//   sends on to an extension (the same four socket crossings as a tool call);
// - BM_ToolCall/N: "tool.call" of an extension's tool with N observing "before_tool_execution"
//   interceptors (0, 1, 3), each a request to an extension of its own;
// - BM_ToolCallAmongExtensions: the call of BM_ToolCall/0 while 100 other extensions are
//   registered, each with 20 workers with input and output schemas (the target: within 1.2× of
//   BM_ToolCall/0); BM_ToolCallSideBySide makes both kinds of call on one runtime, the other
//   extensions registered and removed every 100 calls, and reports both and their ratio, which a
//   loaded machine then skews less;
// - BM_ScriptToolCall/N: "tool.call" of a script tool ("cat" of its arguments, started directly
//   as a child process) with N observing "before_skill_call" interceptors;
// - BM_Matching: selecting the interceptors of one hook point with those 100 extensions
//   registered, beside BM_EntryCopy, the copy of every extension's entry it no longer makes.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent_proto/capability/capabilities.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_runtime/interceptors/interceptor_chain.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_skills/registry/skill_registry.hpp"
#include "support/crowded_registry.hpp"
#include "support/registration.hpp"
#include "support/server_for_tests.hpp"
#include "support/socket_runtime.hpp"
#include "support/stand_in_extension.hpp"
#include "support/timed_calls.hpp"
#include "support/stand_in_workers.hpp"
#include "support/workflow_declarations.hpp"

namespace tool_call_bench {
namespace {

namespace fs = std::filesystem;
using agent_proto::Json;
using agent_runtime::test_support::ScriptedReply;
using agent_runtime::test_support::ScriptedStandIn;
using agent_runtime::test_support::ServerBuilder;
using agent_runtime::test_support::SocketRuntime;
using agent_runtime::test_support::StandInExtension;

namespace support = agent_runtime::test_support;

ScriptedReply observe(const agent_proto::RequestMsg&) { return ScriptedReply::result(Json::object()); }

Json tool_capabilities() {
  return Json{{"tools", Json::array({Json{{"name", "search"}, {"description", "d"}, {"parameters", Json::object()}}})}};
}

Json observer_capabilities(std::string_view hook) {
  return Json{{"interceptors", Json::array({Json{{"hook", hook}, {"priority", 1}, {"mode", "observe"}}})}};
}

// `count` stand-ins, each observing `hook`.
std::vector<std::unique_ptr<ScriptedStandIn>> observers(const SocketRuntime& runtime, std::int64_t count,
                                                        std::string_view hook) {
  std::vector<std::unique_ptr<ScriptedStandIn>> stand_ins;
  for (std::int64_t i = 0; i < count; ++i) {
    stand_ins.push_back(std::make_unique<ScriptedStandIn>(runtime.socket_path(), "observer-" + std::to_string(i),
                                                          observer_capabilities(hook), observe));
    stand_ins.back()->stop_recording();
  }
  return stand_ins;
}

void BM_BareRoundTrip(benchmark::State& state) {
  ServerBuilder builder;
  SocketRuntime runtime(builder.build());
  StandInExtension client(runtime.socket_path());
  if (!client.register_client("client")) return state.SkipWithError("the client was not registered");
  quelmo_bench::time_calls(state, client, "no.such.method", Json::object(), false);
}

void BM_WorkerDispatch(benchmark::State& state) {
  ServerBuilder builder;
  SocketRuntime runtime(builder.build());
  ScriptedStandIn extension(runtime.socket_path(), "ext",
                            support::capabilities_json(Json::array({support::worker_json("noop")})),
                            quelmo_bench::noop);
  extension.stop_recording();
  StandInExtension client(runtime.socket_path());
  if (!client.register_client("client")) return state.SkipWithError("the client was not registered");
  quelmo_bench::time_calls(state, client, "worker.dispatch", Json{{"worker_name", "noop"}});
}

void tool_calls(benchmark::State& state, std::int64_t interceptors, bool crowded) {
  ServerBuilder builder;
  SocketRuntime runtime(builder.build());
  if (crowded && !quelmo_bench::crowd(runtime.server())) return state.SkipWithError("the other extensions were not registered");
  ScriptedStandIn extension(runtime.socket_path(), "tools", tool_capabilities(), quelmo_bench::noop);
  extension.stop_recording();
  const auto hooks = observers(runtime, interceptors, "before_tool_execution");
  StandInExtension client(runtime.socket_path());
  if (!client.register_client("client")) return state.SkipWithError("the client was not registered");
  const Json params{{"tool_name", "search"}, {"arguments", {{"q", "x"}}}};
  quelmo_bench::time_calls(state, client, "tool.call", params);
}

void BM_ToolCall(benchmark::State& state) { tool_calls(state, state.range(0), false); }
void BM_ToolCallAmongExtensions(benchmark::State& state) { tool_calls(state, 0, true); }

// The median and mean of `samples` (microseconds).
std::pair<double, double> median_and_mean(std::vector<double> samples) {
  if (samples.empty()) return {0.0, 0.0};
  std::sort(samples.begin(), samples.end());
  double sum = 0;
  for (const double sample : samples) sum += sample;
  return {samples[samples.size() / 2], sum / static_cast<double>(samples.size())};
}

// BM_ToolCall/0 and BM_ToolCallAmongExtensions side by side on one runtime, so that the load of
// the machine weighs on both alike: the 100 other extensions are registered and removed again
// every 100 calls, and the calls of each phase are timed apart; reported, the median and mean
// time of each and their ratios (crowded over plain).
void BM_ToolCallSideBySide(benchmark::State& state) {
  ServerBuilder builder;
  SocketRuntime runtime(builder.build());
  ScriptedStandIn extension(runtime.socket_path(), "tools", tool_capabilities(), quelmo_bench::noop);
  extension.stop_recording();
  StandInExtension client(runtime.socket_path());
  if (!client.register_client("client")) return state.SkipWithError("the client was not registered");
  agent_runtime::registry::Registry registry = runtime.server().registry();
  const Json params{{"tool_name", "search"}, {"arguments", {{"q", "x"}}}};
  std::vector<double> plain_us;
  std::vector<double> crowded_us;
  bool crowded = false;
  std::int64_t calls = 0;
  for (auto _ : state) {
    if (calls++ % 100 == 0) {
      state.PauseTiming();
      if (crowded) {
        for (int i = 0; i < 100; ++i) registry.unregister("crowd-" + std::to_string(i));
      } else if (!quelmo_bench::crowd(runtime.server())) {
        state.SkipWithError("the other extensions were not registered");
      }
      crowded = !crowded;
      state.ResumeTiming();
    }
    const auto start = std::chrono::steady_clock::now();
    const auto response = client.call("tool.call", params);
    const auto elapsed = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start);
    (crowded ? crowded_us : plain_us).push_back(elapsed.count());
    if (!response || !response->result) state.SkipWithError("a call failed");
  }
  const auto [plain_median, plain_mean] = median_and_mean(plain_us);
  const auto [crowded_median, crowded_mean] = median_and_mean(crowded_us);
  state.counters["plain_p50_us"] = plain_median;
  state.counters["crowded_p50_us"] = crowded_median;
  state.counters["plain_mean_us"] = plain_mean;
  state.counters["crowded_mean_us"] = crowded_mean;
  state.counters["ratio_p50"] = plain_median > 0 ? crowded_median / plain_median : 0.0;
  state.counters["ratio_mean"] = plain_mean > 0 ? crowded_mean / plain_mean : 0.0;
}

// A skill "bench" with the script "run.sh" in a temporary directory of its own.
class ScriptSkill {
 public:
  ScriptSkill() {
    std::string pattern = (fs::temp_directory_path() / "quelmo-tool-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    const fs::path skill = dir_ / "bench";
    fs::create_directories(skill / "scripts");
    write(skill / "SKILL.md", "---\nname: bench\ndescription: Use when measuring script tools\n---\nBody.\n");
    write(skill / "scripts" / "run.sh", "#!/bin/sh\ncat\n");
    fs::permissions(skill / "scripts" / "run.sh", fs::perms::owner_all);
  }
  ~ScriptSkill() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  ScriptSkill(const ScriptSkill&) = delete;
  ScriptSkill& operator=(const ScriptSkill&) = delete;

  const fs::path& dir() const { return dir_; }

 private:
  static void write(const fs::path& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }

  fs::path dir_;
};

void BM_ScriptToolCall(benchmark::State& state) {
  ScriptSkill skill;
  auto skills = std::make_shared<agent_skills::registry::SkillRegistry>(8);
  if (!skills->scan_directory(skill.dir(), agent_skills::registry::SkillSource::user())) {
    return state.SkipWithError("the skill was not scanned");
  }
  agent_runtime::config::RuntimeConfig config = ServerBuilder::base_config();
  config.sandbox.mode = agent_sandbox::policy::SandboxMode::bypass;
  ServerBuilder builder;
  SocketRuntime runtime(agent_runtime::server::RuntimeServer::with_registries(
      std::move(config),
      std::make_shared<const agent_providers::registry::ProviderRegistry>(
          agent_providers::registry::ProviderRegistry::with_default_models()),
      skills, builder.blocking()));
  const auto hooks = observers(runtime, state.range(0), "before_skill_call");
  StandInExtension client(runtime.socket_path());
  if (!client.register_client("client")) return state.SkipWithError("the client was not registered");
  const auto loaded = client.call("skill.load", Json{{"name", "bench"}});
  if (!loaded || !loaded->result) return state.SkipWithError("the skill was not activated");
  const Json params{{"tool_name", "bench.run.sh"}, {"arguments", {{"q", "x"}}}};
  quelmo_bench::time_calls(state, client, "tool.call", params);
}

void BM_Matching(benchmark::State& state) {
  ServerBuilder builder;
  const agent_runtime::server::RuntimeServer server = builder.build();
  if (!quelmo_bench::crowd(server)) return state.SkipWithError("the other extensions were not registered");
  const agent_runtime::interceptors::InterceptorChain chain(server.registry(), server.router());
  for (auto _ : state) {
    benchmark::DoNotOptimize(chain.matching(agent_proto::InterceptorHook::before_tool_execution));
  }
}

void BM_EntryCopy(benchmark::State& state) {
  ServerBuilder builder;
  const agent_runtime::server::RuntimeServer server = builder.build();
  if (!quelmo_bench::crowd(server)) return state.SkipWithError("the other extensions were not registered");
  for (auto _ : state) benchmark::DoNotOptimize(server.registry().all_extension_entries());
}

QUELMO_BENCHMARK(BM_BareRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
QUELMO_BENCHMARK(BM_WorkerDispatch)->UseRealTime()->Unit(benchmark::kMicrosecond);
QUELMO_BENCHMARK(BM_ToolCall)->Arg(0)->Arg(1)->Arg(3)->UseRealTime()->Unit(benchmark::kMicrosecond);
QUELMO_BENCHMARK(BM_ToolCallAmongExtensions)->UseRealTime()->Unit(benchmark::kMicrosecond);
QUELMO_BENCHMARK(BM_ToolCallSideBySide)->UseRealTime()->Unit(benchmark::kMicrosecond);
QUELMO_BENCHMARK(BM_ScriptToolCall)->Arg(0)->Arg(1)->Arg(3)->UseRealTime()->Unit(benchmark::kMicrosecond);
QUELMO_BENCHMARK(BM_Matching)->Unit(benchmark::kMicrosecond);
QUELMO_BENCHMARK(BM_EntryCopy)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tool_call_bench
