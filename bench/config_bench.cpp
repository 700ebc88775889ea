// The runtime configuration: reading a framework.toml of every section with ten providers, models
// and extensions, and laying an environment of 200 variables over the result.

#include <string>

#include <benchmark/benchmark.h>

#include "agent_runtime/config/runtime_config.hpp"
#include "support/registration.hpp"

namespace config_bench {
namespace {

using agent_runtime::config::Environment;
using agent_runtime::config::RuntimeConfig;

// Builds the whole TOML text once: the fixed sections, then ten numbered providers, models and
// extensions appended by the loop below.
std::string full_document() {
  std::string text = R"(
socket_path = "/run/quelmo.sock"
websocket_port = 8080
[budget]
soft_limit_usd = 10
hard_limit_usd = 50
[budget.worker_limits_usd]
summarizer = 2.5
[dag]
max_parallel_nodes = 16
[skills]
directories = ["/srv/skills", "~/.config/quelmo/skills"]
[session]
storage = "db"
[audit]
retention_days = 7
[telemetry]
ring_buffer_size = 50000
[observability]
port = 9191
[tls]
enabled = false
[auth]
required = true
[auth.argon2]
memory_kib = 65536
[schedule.declared.nightly]
tenant_id = "acme"
[sandbox]
mode = "audit"
default_allow_fs_read = ["/usr/*"]
[sandbox.tools.fetch]
allow_net = ["api.example.com"]
[event_bus]
delivery_backoff_ms = [100, 1000]
[conversation]
silent_for_evaluation = "poll"
)";
  // Each pass i appends a provider table "p<i>", a model keyed by the quoted name "m-<i>.1" that
  // points back at "p<i>", and one [[extensions]] array entry. For example, i = 3 gives
  // [providers.p3] with a base_url ending in ":3" and a model "m-3.1" whose provider is "p3".
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    text += "[providers.p" + n + "]\nkind = \"openai_compat\"\nbase_url = \"http://127.0.0.1:" + n + "\"\n";
    text += "[models.\"m-" + n + ".1\"]\nprovider = \"p" + n + "\"\ncost_per_1m_input = 1.5\napi = \"openai-completions\"\n";
    text += "[[extensions]]\nname = \"ext" + n + "\"\nlanguage = \"python\"\nentry = \"main.py\"\nargs = [\"-u\"]\n";
  }
  return text;
}

// The text is built outside the timed loop, so each iteration measures only from_toml. Bytes
// processed is iterations times the text size, so the reported rate is input bytes parsed per
// second.
void BM_ReadDocument(benchmark::State& state) {
  const std::string text = full_document();
  for (auto _ : state) {
    auto config = RuntimeConfig::from_toml(text);
    benchmark::DoNotOptimize(config);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
QUELMO_BENCHMARK(BM_ReadDocument);

// The environment is built once: 150 unrelated names, 20 model cost entries for M0 to M19, and
// five single settings, one of them a JSON object of providers.
void BM_ApplyEnvironment(benchmark::State& state) {
  Environment env;
  for (int i = 0; i < 150; ++i) env["UNRELATED_VARIABLE_" + std::to_string(i)] = "value";
  for (int i = 0; i < 20; ++i) env["QUELMO_MODEL_M" + std::to_string(i) + "_COST_INPUT"] = "0.5";
  env["QUELMO_WEBSOCKET_PORT"] = "9000";
  env["QUELMO_BUDGET_SOFT_USD"] = "12.5";
  env["QUELMO_SKILLS_DIRECTORIES"] = "/a:/b:/c";
  env["QUELMO_PROVIDERS_JSON"] = R"({"openai": {"kind": "openai", "api_key": "sk"}})";
  env["ANTHROPIC_API_KEY"] = "sk-ant";
  for (auto _ : state) {
    // A fresh default configuration on each pass means every iteration applies the same overrides
    // to the same starting state; its construction falls inside the timed loop.
    RuntimeConfig config;
    config.apply_env_overrides(env);
    benchmark::DoNotOptimize(config);
  }
}
QUELMO_BENCHMARK(BM_ApplyEnvironment);

}  // namespace
}  // namespace config_bench
