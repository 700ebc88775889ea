/*
 * Checks how RuntimeConfig::apply_env_overrides lays an Environment, a map from variable name to
 * value, over a configuration. The tested variables include fixed variables for single keys, name
 * families that build provider, model, orchestrator and budget-cap entries, JSON variables that
 * merge whole entry maps, and host, port and service-key fallbacks. Most tests start from a
 * default or read_config configuration and compare either a spot in its JSON form, found by JSON
 * pointer, or whole entries. The cases show that variables win over file values and that an
 * unusable value leaves the earlier value in place. parse_bool_env, scan_budget_caps and
 * snapshot_environment are also tested directly.
 */
#include "agent_runtime/config/environment.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/config/runtime_config.hpp"
#include "support/config_reading.hpp"

namespace agent_runtime::config {
namespace {

using test_support::read_config;

// Takes the configuration by value, so the caller's copy is unchanged. When none is given it
// starts from the built-in defaults.
RuntimeConfig with_env(const Environment& env, RuntimeConfig config = {}) {
  config.apply_env_overrides(env);
  return config;
}

// One variable and what it leaves at one place of the configuration's JSON form.
struct VariableCase {
  // The variable's name.
  std::string_view variable;
  // The variable's value.
  std::string value;
  // A JSON pointer into to_json of the result.
  std::string_view pointer;
  // The expected value at that pointer, as JSON text.
  std::string_view expected;
};

// Each case builds a fresh default configuration holding only its own variable, so the same
// variable can appear in several cases without the cases affecting each other. at() throws if the
// pointer names no member, and the throw fails the test.
void expect_variables(const std::vector<VariableCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    const RuntimeConfig config = with_env({{std::string(c.variable), c.value}});
    const agent_proto::Json written = agent_proto::encoding::to_json(config);
    auto expected = agent_proto::json::parse(c.expected);
    ASSERT_TRUE(expected.has_value()) << expected.error().text();
    const agent_proto::Json& found = written.at(agent_proto::Json::json_pointer(std::string(c.pointer)));
    EXPECT_TRUE(agent_proto::json::exact_equal(found, *expected)) << agent_proto::json::dump(found);
  }
}

// Values are trimmed of surrounding spaces (" 8080 " gives 8080), a leading "+" is accepted, and
// 4294967295, the largest u32, still fits the catch-up limit. Boolean words match in any case.
// Some choice values are lowercased ("Poll" gives "poll", "NONE" gives "none") while storage names
// keep their case ("DB"). auto_resume_on_start is written as a string. The skills directory list
// is split on ':', with each piece trimmed and empty pieces dropped.
TEST(EnvironmentTest, FixedVariablesSetTheirKeys) {
  expect_variables({
      {"QUELMO_SOCKET_PATH", " /run/a.sock ", "/socket_path", R"("/run/a.sock")"},
      {"QUELMO_WEBSOCKET_HOST", "0.0.0.0", "/websocket_host", R"("0.0.0.0")"},
      {"QUELMO_WEBSOCKET_PORT", " 8080 ", "/websocket_port", "8080"},
      {"QUELMO_WEBSOCKET_ENABLED", "Yes", "/websocket_enabled", "true"},
      {"QUELMO_TLS_ENABLED", "ON", "/tls/enabled", "true"},
      {"QUELMO_TLS_CERT_PATH", "cert.pem", "/tls/cert_path", R"("cert.pem")"},
      {"QUELMO_TLS_KEY_PATH", "key.pem", "/tls/key_path", R"("key.pem")"},
      {"QUELMO_OBSERVABILITY_ENABLED", "off", "/observability/enabled", "false"},
      {"QUELMO_OBSERVABILITY_HOST", "10.1.1.1", "/observability/host", R"("10.1.1.1")"},
      {"QUELMO_OBSERVABILITY_PORT", "9191", "/observability/port", "9191"},
      {"QUELMO_BUDGET_HARD_USD", "250.5", "/budget/hard_limit_usd", "250.5"},
      {"QUELMO_BUDGET_SOFT_USD", "1e1", "/budget/soft_limit_usd", "10.0"},
      {"QUELMO_BUDGET_STORAGE", "DB", "/budget/storage", R"("DB")"},
      {"QUELMO_SESSION_STORAGE", "db", "/session/storage", R"("db")"},
      {"QUELMO_PERMISSIONS_STORAGE", "db", "/permissions/storage", R"("db")"},
      {"QUELMO_AUDIT_STORAGE", "db", "/audit/storage", R"("db")"},
      {"QUELMO_WEBHOOK_STORAGE", "db", "/webhook/storage", R"("db")"},
      {"QUELMO_WEBHOOK_HOST", "10.2.2.2", "/webhook_ingress/host", R"("10.2.2.2")"},
      {"QUELMO_WEBHOOK_PORT", " 9300 ", "/webhook_ingress/port", "9300"},
      {"QUELMO_SCHEDULE_STORAGE", "db", "/schedule/storage", R"("db")"},
      {"QUELMO_SCHEDULE_CATCH_UP_MAX_FIRES_PER_SCHEDULE", " 50 ", "/schedule/catch_up_max_fires_per_schedule", "50"},
      {"QUELMO_SCHEDULE_CATCH_UP_MAX_FIRES_PER_SCHEDULE", "+7", "/schedule/catch_up_max_fires_per_schedule", "7"},
      {"QUELMO_SCHEDULE_CATCH_UP_MAX_FIRES_PER_SCHEDULE", "4294967295", "/schedule/catch_up_max_fires_per_schedule",
       "4294967295"},
      {"QUELMO_SCHEDULE_STORAGE", " DB ", "/schedule/storage", R"("DB")"},
      {"QUELMO_AUTH_REQUIRED", "TRUE", "/auth/required", "true"},
      {"QUELMO_AUTH_INLINE_CREDENTIALS_ALLOWED", "0", "/auth/inline_credentials_allowed", "false"},
      {"QUELMO_COMPACTION_AUTO_TRIGGER_THRESHOLD_TOKENS", "1000", "/compaction/auto_trigger_threshold_tokens", "1000"},
      {"QUELMO_STORAGE_STARTUP_GATE", "no", "/storage/startup_conformance_gate", "false"},
      {"QUELMO_CONVERSATION_SILENT_FOR_EVALUATION", "Poll", "/conversation/silent_for_evaluation", R"("poll")"},
      {"QUELMO_CONVERSATION_SILENT_FOR_CHECK_INTERVAL_MS", "0", "/conversation/silent_for_check_interval_ms", "0"},
      {"QUELMO_ROUTER_REQUEST_TIMEOUT_MS", "1", "/timeouts/router_request_ms", "1"},
      {"QUELMO_SANDBOX_SCRIPT_TIMEOUT_MS", "2", "/timeouts/sandbox_script_ms", "2"},
      {"QUELMO_CHILD_PROCESS_SHUTDOWN_MS", "3", "/timeouts/child_process_shutdown_ms", "3"},
      {"QUELMO_CLI_SHUTDOWN_DRAIN_MS", "4", "/timeouts/cli_shutdown_drain_ms", "4"},
      {"QUELMO_DAG_SCHEDULER_IDLE_TICK_MS", "6", "/dag/scheduler_idle_tick_ms", "6"},
      {"QUELMO_SDK_HEARTBEAT_CHECK_MS", "7", "/sdk/heartbeat_check_ms", "7"},
      {"QUELMO_TELEMETRY_BROADCAST_CAPACITY", "2048", "/telemetry/broadcast_capacity", "2048"},
      {"QUELMO_ANTHROPIC_STREAM_CHANNEL_CAPACITY", "128", "/anthropic/stream_channel_capacity", "128"},
      {"QUELMO_ANTHROPIC_DEFAULT_MAX_TOKENS", "8192", "/anthropic/default_max_tokens", "8192"},
      {"QUELMO_ANTHROPIC_DEFAULT_THINKING_BUDGET_TOKENS", "2048", "/anthropic/default_thinking_budget_tokens", "2048"},
      {"QUELMO_AUTH_ARGON2_MEMORY_KIB", "65536", "/auth/argon2/memory_kib", "65536"},
      {"QUELMO_AUTH_ARGON2_ITERATIONS", "3", "/auth/argon2/iterations", "3"},
      {"QUELMO_AUTH_ARGON2_PARALLELISM", "4", "/auth/argon2/parallelism", "4"},
      {"QUELMO_AUTH_VERIFY_CACHE_CAPACITY", "0", "/auth/verify_cache_capacity", "0"},
      {"QUELMO_AUTH_VERIFY_CACHE_TTL_SECS", "5", "/auth/verify_cache_ttl_secs", "5"},
      {"QUELMO_PROTO_MAX_MESSAGE_BYTES", "1024", "/proto/max_message_bytes", "1024"},
      {"QUELMO_OUTBOUND_BUS_FALLBACK_RETRY_BACKOFF_MS", "750", "/event_bus/fallback_retry_backoff_ms", "750"},
      {"QUELMO_OUTBOUND_BUS_DEFAULT_LIST_PAGE_SIZE", " 25 ", "/event_bus/default_list_page_size", "25"},
      {"QUELMO_RESTART_BACKOFF_JITTER", "NONE", "/extensions_policy/restart_backoff_jitter", R"("none")"},
      {"QUELMO_MULTI_TENANT", "1", "/multi_tenant", "true"},
      {"QUELMO_AUDIT_RETENTION_DAYS", "7", "/audit/retention_days", "7"},
      {"QUELMO_DURABILITY_ENABLED", "true", "/durability/enabled", "true"},
      {"QUELMO_DURABILITY_AUTO_RESUME_ON_START", "TRUE", "/durability/auto_resume_on_start", R"("true")"},
      {"QUELMO_DURABILITY_AUTO_RESUME_ON_START", "False", "/durability/auto_resume_on_start", R"("false")"},
      {"QUELMO_DURABILITY_RETENTION_DAYS", "9", "/durability/retention_days", "9"},
      {"QUELMO_DURABILITY_MAX_SNAPSHOT_BYTES", "10", "/durability/max_snapshot_bytes", "10"},
      {"QUELMO_DURABILITY_AUTO_RESUME_WAIT_MS", " 0 ", "/durability/auto_resume_wait_ms", "0"},
      {"QUELMO_DURABILITY_AUTO_RESUME_WAIT_MS", "60000", "/durability/auto_resume_wait_ms", "60000"},
      {"QUELMO_SKILLS_DIRECTORIES", " /a : :/b ", "/skills/directories", R"(["/a", "/b"])"},
      {"QUELMO_SKILLS_DIRECTORIES", ":", "/skills/directories", "[]"},
  });
}

// Every expected value here is the built-in default, which stays when the value is refused.
// Refusals include a port above 65535, spaces inside a number ("8 0"), blank strings, "inf", "NaN"
// and "5m" with a unit. Numbers outside a field's range are also refused: broadcast capacity 0,
// stream capacity 1048577 and argon2 memory 7.
TEST(EnvironmentTest, UnusableValuesLeaveTheEarlierValue) {
  expect_variables({
      {"QUELMO_SOCKET_PATH", "   ", "/socket_path", R"("/tmp/quelmo.sock")"},
      {"QUELMO_WEBSOCKET_PORT", "-1", "/websocket_port", "0"},
      {"QUELMO_WEBSOCKET_PORT", "80a", "/websocket_port", "0"},
      {"QUELMO_WEBSOCKET_PORT", "65536", "/websocket_port", "0"},
      {"QUELMO_WEBSOCKET_PORT", "+", "/websocket_port", "0"},
      {"QUELMO_WEBSOCKET_PORT", "", "/websocket_port", "0"},
      {"QUELMO_WEBSOCKET_PORT", "8 0", "/websocket_port", "0"},
      {"QUELMO_AUTH_REQUIRED", "y", "/auth/required", "false"},
      {"QUELMO_AUTH_REQUIRED", "enabled", "/auth/required", "false"},
      {"QUELMO_BUDGET_HARD_USD", "abc", "/budget/hard_limit_usd", "120.0"},
      {"QUELMO_BUDGET_HARD_USD", "-1", "/budget/hard_limit_usd", "120.0"},
      {"QUELMO_BUDGET_HARD_USD", "inf", "/budget/hard_limit_usd", "120.0"},
      {"QUELMO_BUDGET_HARD_USD", "NaN", "/budget/hard_limit_usd", "120.0"},
      {"QUELMO_BUDGET_HARD_USD", "+-1", "/budget/hard_limit_usd", "120.0"},
      {"QUELMO_BUDGET_HARD_USD", "1e", "/budget/hard_limit_usd", "120.0"},
      {"QUELMO_WEBHOOK_PORT", "letters", "/webhook_ingress/port", "9100"},
      {"QUELMO_SCHEDULE_CATCH_UP_MAX_FIRES_PER_SCHEDULE", "4294967296", "/schedule/catch_up_max_fires_per_schedule",
       "1000"},
      {"QUELMO_SCHEDULE_CATCH_UP_MAX_FIRES_PER_SCHEDULE", "-1", "/schedule/catch_up_max_fires_per_schedule", "1000"},
      {"QUELMO_SCHEDULE_CATCH_UP_MAX_FIRES_PER_SCHEDULE", "abc", "/schedule/catch_up_max_fires_per_schedule", "1000"},
      {"QUELMO_SCHEDULE_CATCH_UP_MAX_FIRES_PER_SCHEDULE", "5 0", "/schedule/catch_up_max_fires_per_schedule", "1000"},
      {"QUELMO_SCHEDULE_STORAGE", "  ", "/schedule/storage", R"("memory")"},
      {"QUELMO_CONVERSATION_SILENT_FOR_EVALUATION", "never", "/conversation/silent_for_evaluation", R"("ticker")"},
      {"QUELMO_TELEMETRY_BROADCAST_CAPACITY", "0", "/telemetry/broadcast_capacity", "1024"},
      {"QUELMO_ANTHROPIC_STREAM_CHANNEL_CAPACITY", "1048577", "/anthropic/stream_channel_capacity", "64"},
      {"QUELMO_AUTH_ARGON2_MEMORY_KIB", "7", "/auth/argon2/memory_kib", "19456"},
      {"QUELMO_AUTH_ARGON2_ITERATIONS", "0", "/auth/argon2/iterations", "2"},
      {"QUELMO_AUTH_ARGON2_PARALLELISM", "0", "/auth/argon2/parallelism", "1"},
      {"QUELMO_OUTBOUND_BUS_DEFAULT_LIST_PAGE_SIZE", "-5", "/event_bus/default_list_page_size", "100"},
      {"QUELMO_RESTART_BACKOFF_JITTER", "partial", "/extensions_policy/restart_backoff_jitter", R"("full")"},
      {"QUELMO_DURABILITY_AUTO_RESUME_ON_START", "yes", "/durability/auto_resume_on_start", R"("explicit")"},
      {"QUELMO_DURABILITY_AUTO_RESUME_WAIT_MS", "5m", "/durability/auto_resume_wait_ms", "300000"},
      {"QUELMO_DURABILITY_AUTO_RESUME_WAIT_MS", "-1", "/durability/auto_resume_wait_ms", "300000"},
  });
}

// A sign, a bare leading or trailing point, and a signed exponent are all accepted: "2.5E+1" gives
// 25.0.
TEST(EnvironmentTest, FloatNotation) {
  expect_variables({
      {"QUELMO_BUDGET_SOFT_USD", "+5", "/budget/soft_limit_usd", "5.0"},
      {"QUELMO_BUDGET_SOFT_USD", ".5", "/budget/soft_limit_usd", "0.5"},
      {"QUELMO_BUDGET_SOFT_USD", "2.", "/budget/soft_limit_usd", "2.0"},
      {"QUELMO_BUDGET_SOFT_USD", "2.5E+1", "/budget/soft_limit_usd", "25.0"},
      {"QUELMO_BUDGET_SOFT_USD", "0x10", "/budget/soft_limit_usd", "20.0"},
  });
}

// Argon2Config is {memory_kib, iterations, parallelism}, and the default is taken here as
// iterations 2 and parallelism 1. Memory must be at least 8 KiB per lane, so 16 KiB allows 2 lanes
// but not 3, and the refused lane count alone is skipped. The variables are checked together
// against the result: 16 KiB with 1 lane is accepted even though the earlier 4 lanes would need
// 32. A refused iteration count of 0 does not stop the memory variable from applying.
TEST(EnvironmentTest, Argon2CostStaysOneArgon2Accepts) {
  struct Case {
    std::string_view name;
    Argon2Config before;
    Environment env;
    Argon2Config after;
  };
  const std::vector<Case> cases = {
      {"MemoryForTwoLanes", {}, {{"QUELMO_AUTH_ARGON2_MEMORY_KIB", "16"}, {"QUELMO_AUTH_ARGON2_PARALLELISM", "2"}},
       {16, 2, 2}},
      {"TooManyLanesSkipped", {}, {{"QUELMO_AUTH_ARGON2_MEMORY_KIB", "16"}, {"QUELMO_AUTH_ARGON2_PARALLELISM", "3"}},
       {16, 2, 1}},
      // Valid together, though the memory alone is too small for the file's four lanes.
      {"TakenTogether", {64, 2, 4}, {{"QUELMO_AUTH_ARGON2_MEMORY_KIB", "16"}, {"QUELMO_AUTH_ARGON2_PARALLELISM", "1"}},
       {16, 2, 1}},
      {"ZeroPassesSkipped", {}, {{"QUELMO_AUTH_ARGON2_ITERATIONS", "0"}, {"QUELMO_AUTH_ARGON2_MEMORY_KIB", "32"}},
       {32, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeConfig config;
    config.auth.argon2 = c.before;
    EXPECT_EQ(with_env(c.env, config).auth.argon2, c.after);
  }
}

TEST(EnvironmentTest, VariableWinsOverTheFile) {
  // Both a numeric and a string value from the file are replaced by the variable's value.
  const RuntimeConfig file = read_config("[dag]\nscheduler_idle_tick_ms = 50\n[tls]\ncert_path = \"file.pem\"\n");
  const RuntimeConfig config =
      with_env({{"QUELMO_DAG_SCHEDULER_IDLE_TICK_MS", "9"}, {"QUELMO_TLS_CERT_PATH", "env.pem"}}, file);
  EXPECT_EQ(config.dag.scheduler_idle_tick_ms, 9U);
  EXPECT_EQ(config.tls.cert_path, "env.pem");
}

TEST(EnvironmentTest, ProviderFamily) {
  // The provider name is the text between the prefix and the field suffix, lowercased, and values
  // are trimmed. Without a KIND variable the kind is the name itself ("mygroq"). A blank value, an
  // empty name or an unknown suffix such as TOKEN creates no entry.
  const RuntimeConfig config = with_env({
      {"QUELMO_PROVIDER_MYGROQ_API_KEY", " gsk-1 "},
      {"QUELMO_PROVIDER_LOCAL_KIND", "openai_compat"},
      {"QUELMO_PROVIDER_LOCAL_BASE_URL", "http://127.0.0.1:11434"},
      {"QUELMO_PROVIDER_\xC3\x96PEN_BASE_URL", "https://open"},
      {"QUELMO_PROVIDER_EMPTY_API_KEY", "  "},
      {"QUELMO_PROVIDER__API_KEY", "no-name"},
      {"QUELMO_PROVIDER_OTHER_TOKEN", "not-a-field"},
  });
  ProviderMap expected;
  expected["mygroq"] = ProviderEntry{"mygroq", "gsk-1", std::nullopt, std::nullopt};
  expected["local"] = ProviderEntry{"openai_compat", std::nullopt, std::nullopt, "http://127.0.0.1:11434"};
  expected["\xC3\xB6pen"] = ProviderEntry{"\xC3\xB6pen", std::nullopt, std::nullopt, "https://open"};
  EXPECT_EQ(config.providers, expected);
}

TEST(EnvironmentTest, ModelFamily) {
  // Model names are lowercased with underscores turned into hyphens, so GPT_4O_MINI gives
  // "gpt-4o-mini". COST_INPUT and COST_OUTPUT fill the per-million prices, and flags use the
  // parse_bool_env words. A refused value (a word as price, a negative price, a miscased api, a
  // fractional context window) still creates the entry, but with default fields.
  const RuntimeConfig config = with_env({
      {"QUELMO_MODEL_GPT_4O_MINI_COST_INPUT", "0.15"},
      {"QUELMO_MODEL_GPT_4O_MINI_COST_OUTPUT", "0.6"},
      {"QUELMO_MODEL_GPT_4O_MINI_PROVIDER", "openai"},
      {"QUELMO_MODEL_GPT_4O_MINI_CONTEXT_WINDOW", "128000"},
      {"QUELMO_MODEL_GPT_4O_MINI_MAX_TOKENS", "16384"},
      {"QUELMO_MODEL_GPT_4O_MINI_BASE_URL", "https://api"},
      {"QUELMO_MODEL_GPT_4O_MINI_API", "openai-responses"},
      {"QUELMO_MODEL_GPT_4O_MINI_SUPPORTS_IMAGES", "yes"},
      {"QUELMO_MODEL_GPT_4O_MINI_SUPPORTS_THINKING", "off"},
      {"QUELMO_MODEL_GPT_4O_MINI_SUPPORTS_TOOLS", "1"},
      {"QUELMO_MODEL_BROKEN_COST_INPUT", "cheap"},
      {"QUELMO_MODEL_NEGATIVE_COST_OUTPUT", "-1"},
      {"QUELMO_MODEL_CASED_API", "Anthropic-Messages"},
      {"QUELMO_MODEL_WIDE_CONTEXT_WINDOW", "1.5"},
  });
  ModelOverride mini;
  mini.provider = "openai";
  mini.cost_per_1m_input = 0.15;
  mini.cost_per_1m_output = 0.6;
  mini.context_window = 128000;
  mini.max_tokens = 16384;
  mini.base_url = "https://api";
  mini.api = agent_proto::ApiType::openai_responses;
  mini.supports_images = true;
  mini.supports_thinking = false;
  mini.supports_tools = true;
  ModelMap expected{{"gpt-4o-mini", mini}, {"broken", {}}, {"negative", {}}, {"cased", {}}, {"wide", {}}};
  EXPECT_EQ(config.models, expected);
}

TEST(EnvironmentTest, OrchestratorFamily) {
  // Unlike prices, a negative temperature is kept. STOP_SEQUENCES trims the whole value, splits it
  // on ':' and drops empty pieces without trimming the pieces: " END: stop ::x" becomes "END", "
  // stop " and "x".
  const RuntimeConfig config = with_env({
      {"QUELMO_ORCHESTRATOR_PLANNER_SYSTEM_PROMPT_PATH", "/etc/prompt.md"},
      {"QUELMO_ORCHESTRATOR_PLANNER_SYSTEM_PROMPT", "Plan well."},
      {"QUELMO_ORCHESTRATOR_PLANNER_MODEL", "claude"},
      {"QUELMO_ORCHESTRATOR_PLANNER_TEMPERATURE", "-0.5"},
      {"QUELMO_ORCHESTRATOR_PLANNER_MAX_TOKENS", "+4096"},
      {"QUELMO_ORCHESTRATOR_PLANNER_THINKING_ENABLED", "On"},
      {"QUELMO_ORCHESTRATOR_PLANNER_STOP_SEQUENCES", " END: stop ::x"},
      {"QUELMO_ORCHESTRATOR_PLANNER_ENDPOINT_NAME", "primary"},
      {"QUELMO_ORCHESTRATOR_PLANNER_API_KEY", "sk-orch"},
      {"QUELMO_ORCHESTRATOR_PLANNER_BASE_URL", "https://llm"},
      {"QUELMO_ORCHESTRATOR_PLANNER_PROVIDER", "anthropic"},
  });
  OrchestratorEntry planner;
  planner.model = "claude";
  planner.system_prompt = "Plan well.";
  planner.system_prompt_path = "/etc/prompt.md";
  planner.temperature = -0.5;
  planner.max_tokens = 4096;
  planner.thinking_enabled = true;
  planner.stop_sequences = {"END", " stop ", "x"};
  planner.endpoint_name = "primary";
  planner.api_key = "sk-orch";
  planner.base_url = "https://llm";
  planner.provider = "anthropic";
  EXPECT_EQ(config.orchestrators, (OrchestratorMap{{"planner", planner}}));
}

TEST(EnvironmentTest, BudgetCaps) {
  // Worker cap names are lowercased, so "Summarizer" replaces the file's 1.0 with 2.5 while "keep"
  // stays at 3.0. An empty name, a missing _USD suffix, a negative amount and a non-number are
  // each skipped. DAG caps go to their own map.
  const RuntimeConfig file = read_config("[budget.worker_limits_usd]\nsummarizer = 1.0\nkeep = 3\n");
  const RuntimeConfig config = with_env(
      {
          {"QUELMO_BUDGET_WORKER_Summarizer_USD", " 2.5 "},
          {"QUELMO_BUDGET_WORKER__USD", "9"},
          {"QUELMO_BUDGET_WORKER_NOSUFFIX", "9"},
          {"QUELMO_BUDGET_WORKER_NEG_USD", "-1"},
          {"QUELMO_BUDGET_WORKER_TEXT_USD", "lots"},
          {"QUELMO_BUDGET_DAG_NIGHTLY_USD", "12"},
      },
      file);
  EXPECT_EQ(config.budget.worker_limits_usd, (std::map<std::string, double>{{"keep", 3.0}, {"summarizer", 2.5}}));
  EXPECT_EQ(config.budget.dag_limits_usd, (std::map<std::string, double>{{"nightly", 12.0}}));
}

TEST(EnvironmentTest, ScanBudgetCapsTakesAnyPrefix) {
  // Only names that start with the given prefix and end in _USD count, so "Y_C_USD" is ignored.
  // Names are lowercased, matching entries are overwritten and other entries are kept.
  std::map<std::string, double> caps{{"a", 1.0}};
  scan_budget_caps(caps, {{"X_A_USD", "4"}, {"X_B_USD", "5"}, {"Y_C_USD", "6"}}, "X_");
  EXPECT_EQ(caps, (std::map<std::string, double>{{"a", 4.0}, {"b", 5.0}}));
}

TEST(EnvironmentTest, JsonVariablesMergeIntoTheEntries) {
  const RuntimeConfig file = read_config(R"(
[providers.openai]
kind = "openai"
api_key = "sk-file"
base_url = "https://file"
[models.known]
provider = "p"
max_tokens = 10
[orchestrators.planner]
model = "m"
stop_sequences = ["A"]
[[extensions]]
name = "from-file"
)");
  const RuntimeConfig config = with_env(
      {
          {"QUELMO_PROVIDER_OPENAI_BASE_URL", "https://family"},
          {"QUELMO_PROVIDERS_JSON", R"({"openai": {"api_key": "", "base_url": "https://json"}, "new": {"kind": "google"}})"},
          {"QUELMO_MODELS_JSON", R"({"known": {"max_tokens": 20, "base_url": ""}, "fresh": {"api": "anthropic-messages"}})"},
          {"QUELMO_ORCHESTRATORS_JSON", R"({"planner": {"model": "n", "stop_sequences": []}, "other": {"temperature": 1}})"},
          {"QUELMO_EXTENSIONS_JSON", R"([{"name": "first"}, ["second", "python", "main.py"]])"},
      },
      file);
  EXPECT_EQ(config.providers.at("openai"), (ProviderEntry{"openai", "sk-file", std::nullopt, "https://json"}));
  EXPECT_EQ(config.providers.at("new"), (ProviderEntry{"google", std::nullopt, std::nullopt, std::nullopt}));
  ModelOverride known;
  known.provider = "p";
  known.max_tokens = 20;
  known.base_url = "";
  EXPECT_EQ(config.models.at("known"), known);
  EXPECT_EQ(config.models.at("fresh").api, agent_proto::ApiType::anthropic_messages);
  EXPECT_EQ(config.orchestrators.at("planner").model, "n");
  EXPECT_EQ(config.orchestrators.at("planner").stop_sequences, std::vector<std::string>{"A"});
  EXPECT_EQ(config.orchestrators.at("other").temperature, 1.0);
  ASSERT_EQ(config.extensions.size(), 3U);
  EXPECT_EQ(config.extensions[0].name, "from-file");
  EXPECT_EQ(config.extensions[1].name, "first");
  EXPECT_EQ(config.extensions[2].name, "second");
  EXPECT_EQ(config.extensions[2].language, "python");
  EXPECT_EQ(config.extensions[2].entry, "main.py");
}

TEST(EnvironmentTest, JsonVariableThatDoesNotReadIsIgnoredWhole) {
  // If any entry or field in a JSON variable is refused, nothing from that variable applies: the
  // valid "ok" extension is dropped too. The result then equals the default configuration, as it
  // also does for a blank value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"QUELMO_EXTENSIONS_JSON", "not json"},
      {"QUELMO_EXTENSIONS_JSON", R"({"name": "an object, not an array"})"},
      {"QUELMO_EXTENSIONS_JSON", R"([{"name": "ok"}, {"language": "no name"}])"},
      {"QUELMO_ORCHESTRATORS_JSON", R"({"a": {"model": "m"}, "b": {"stop_sequences": null}})"},
      {"QUELMO_PROVIDERS_JSON", R"({"a": {"kind": "x", "kind": "y"}})"},
      {"QUELMO_MODELS_JSON", R"({"a": {"cost_per_1m_input": -1}})"},
      {"QUELMO_MODELS_JSON", R"({"a": {"api": "Anthropic-Messages"}})"},
      {"QUELMO_PROVIDERS_JSON", " "},
  };
  for (const auto& [variable, value] : cases) {
    SCOPED_TRACE(variable + "=" + value);
    EXPECT_EQ(with_env({{variable, value}}), RuntimeConfig{});
  }
}

TEST(EnvironmentTest, QuelmoHostMovesListenersStillOnTheBuiltInHost) {
  const RuntimeConfig file = read_config("[observability]\nhost = \"10.9.9.9\"\n");
  const RuntimeConfig config =
      with_env({{"QUELMO_HOST", " 0.0.0.0 "}, {"QUELMO_WEBHOOK_HOST", "127.0.0.1"}}, file);
  EXPECT_EQ(config.websocket_host, "0.0.0.0");
  EXPECT_EQ(config.webhook_ingress.host, "0.0.0.0");
  EXPECT_EQ(config.observability.host, "10.9.9.9");

  const RuntimeConfig specific = with_env({{"QUELMO_HOST", "0.0.0.0"}, {"QUELMO_WEBSOCKET_HOST", "10.0.0.5"}});
  EXPECT_EQ(specific.websocket_host, "10.0.0.5");
  EXPECT_EQ(specific.observability.host, "0.0.0.0");
}

TEST(EnvironmentTest, PortAppliesOnlyWithoutAWebSocketPort) {
  // PORT applies only when the websocket port is still 0 after the file and the variables are
  // applied, and when it does, it also turns the websocket listener on, even over a "false"
  // variable. A PORT of 0 or a non-number changes nothing.
  struct Case {
    std::string_view name;
    std::string_view file;
    Environment env;
    std::uint16_t port;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"SetsPortAndEnables", "", {{"PORT", " 8080 "}}, 8080, true},
      {"OverridesEnabledFalse", "", {{"PORT", "8080"}, {"QUELMO_WEBSOCKET_ENABLED", "false"}}, 8080, true},
      {"AfterZeroPortVariable", "", {{"PORT", "8080"}, {"QUELMO_WEBSOCKET_PORT", "0"}}, 8080, true},
      {"FilePortStays", "websocket_port = 7000", {{"PORT", "8080"}}, 7000, false},
      {"VariablePortStays", "", {{"PORT", "8080"}, {"QUELMO_WEBSOCKET_PORT", "7001"}}, 7001, false},
      {"ZeroChangesNothing", "", {{"PORT", "0"}}, 0, false},
      {"UnusableChangesNothing", "", {{"PORT", "http"}}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RuntimeConfig config = with_env(c.env, read_config(c.file));
    EXPECT_EQ(config.websocket_port, c.port);
    EXPECT_EQ(config.websocket_enabled, c.enabled);
  }
}

TEST(EnvironmentTest, ServiceKeyVariablesAddDefaultProviders) {
  // A service key variable is trimmed; a blank one adds nothing. A non-blank one adds an entry
  // named after the service, with that kind and the variable's name recorded as api_key_env. An
  // existing entry of that name is left exactly as the file wrote it, with no key added. An entry
  // of the same kind under another name does not stop the addition.
  const RuntimeConfig config = with_env({
      {"ANTHROPIC_API_KEY", " sk-ant "},
      {"OPENAI_API_KEY", "sk-oai"},
      {"OPENROUTER_API_KEY", "  "},
  });
  ProviderMap expected;
  expected["anthropic"] = ProviderEntry{"anthropic", "sk-ant", "ANTHROPIC_API_KEY", std::nullopt};
  expected["openai"] = ProviderEntry{"openai", "sk-oai", "OPENAI_API_KEY", std::nullopt};
  EXPECT_EQ(config.providers, expected);

  const RuntimeConfig file = read_config(R"(
[providers.anthropic]
kind = "openai_compat"
[providers.claude]
kind = "anthropic"
)");
  const RuntimeConfig kept = with_env({{"ANTHROPIC_API_KEY", "sk-ant"}}, file);
  EXPECT_EQ(kept.providers.at("anthropic"), (ProviderEntry{"openai_compat", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(kept.providers.size(), 2U);

  const RuntimeConfig other = with_env({{"ANTHROPIC_API_KEY", "sk-ant"}}, read_config("[providers.claude]\nkind = \"anthropic\"\n"));
  EXPECT_EQ(other.providers.size(), 2U);
  EXPECT_EQ(other.providers.at("anthropic").api_key, "sk-ant");
}

TEST(EnvironmentTest, ParseBoolEnv) {
  struct Case {
    std::string_view value;
    std::optional<bool> expected;
  };
  // The value is trimmed and matched in any case against 1/true/yes/on and 0/false/no/off.
  // Anything else gives no value, including the empty string, "y" and a space inside a word.
  const std::vector<Case> cases = {
      {"1", true},   {"true", true},    {" TRUE ", true}, {"Yes", true},        {"oN", true},
      {"0", false},  {"false", false},  {"No", false},    {"OFF", false},       {"", std::nullopt},
      {"y", std::nullopt}, {"2", std::nullopt}, {"enabled", std::nullopt}, {"t rue", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_bool_env(c.value), c.expected);
  }
}

// Needs PATH to be set in the test process; the snapshot must hold the same text at the time of
// the call.
TEST(EnvironmentTest, SnapshotCopiesTheProcessEnvironment) {
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  const Environment env = snapshot_environment();
  ASSERT_TRUE(env.contains("PATH"));
  EXPECT_EQ(env.at("PATH"), path);
}

}  // namespace
}  // namespace agent_runtime::config
