/*
 * Tests build_provider_registry, which turns a runtime config's provider and model sections into a
 * ProviderRegistry. Each provider entry is registered under its section name, with its kind taken
 * from the entry or else from the name. Its API key comes from api_key or else from the variable
 * that api_key_env names. An entry without a usable key is skipped and one with an unknown kind
 * fails, each with one warning line. A local model server checks which key is actually sent, and
 * model sections are merged over the built-in table field by field.
 */
#include "agent_runtime/providers/build_provider_registry.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_providers/anthropic/anthropic_provider.hpp"
#include "support/config_reading.hpp"
#include "support/log_capture.hpp"
#include "support/model_server.hpp"
#include "support/records.hpp"
#include "support/run_async.hpp"
#include "support/sandbox_testing.hpp"

namespace agent_runtime::providers {
namespace {

using agent_proto::ModelDef;
using agent_proto::test_support::LogCapture;
using agent_providers::registry::ProviderRegistry;
using agent_providers::test_support::ModelServer;
using agent_providers::test_support::ScriptedAnswer;
using agent_runtime::test_support::read_config;
using agent_sandbox::test_support::ScopedEnv;
using Level = agent_log::Level;

// The variable the rows name for keys from the environment; each row sets it as it needs.
constexpr std::string_view kKeyVariable = "QUELMO_TEST_REGISTRY_PROVIDER_KEY";

// One captured log line reduced to level and text, so whole expected lists can be compared in one
// assertion.
struct LogLine {
  Level level;
  std::string text;
  friend bool operator==(const LogLine&, const LogLine&) = default;
};

// Lets gtest print a LogLine in failure messages as the upper-case level name, a colon, and the
// text.
std::ostream& operator<<(std::ostream& out, const LogLine& line) {
  return out << agent_log::upper_case_name(line.level) << ": " << line.text;
}

// The lines logged, each from the provider registry's module.
std::vector<LogLine> logged(const LogCapture& capture) {
  std::vector<LogLine> lines;
  for (const auto& line : capture.lines()) {
    // Every line must come from the providers module; a line from elsewhere fails the test but is
    // still collected.
    EXPECT_EQ(line.target, "agent_runtime::providers") << line.text;
    lines.push_back({line.level, line.text});
  }
  return lines;
}

std::string skip_line(std::string_view provider, std::string_view kind) {
  // The exact warning for an entry without a key, naming both config fields and the registry hook
  // for tests.
  return "Skipping provider, no API key resolved. Set `[providers." + std::string(provider) +
         "] api_key = \"…\"` or `api_key_env = \"…\"` in the runtime config, or register a concrete provider via "
         "RuntimeServer::with_provider_registry for tests. provider=" +
         std::string(provider) + " kind=" + std::string(kind);
}

std::string registered_line(std::string_view provider, std::string_view kind) {
  return "Registered provider provider=" + std::string(provider) + " kind=" + std::string(kind);
}

// The registered providers: registry name → the adapter's own name.
std::vector<std::pair<std::string, std::string>> providers_of(const ProviderRegistry& registry) {
  std::vector<std::pair<std::string, std::string>> out;
  // Pairs each registered name with the adapter's own name, which for the compatible kinds is the
  // section name, as the cases show.
  for (const auto& name : registry.provider_names()) out.emplace_back(name, registry.provider(name)->name());
  return out;
}

TEST(BuildProviderRegistryTest, ProvidersAreRegisteredOrSkippedWithTheirLogLines) {
  struct Case {
    std::string_view name;
    std::string toml;
    // The value of kKeyVariable while the registry is built; none leaves it unset.
    std::optional<std::string> variable;
    std::vector<std::pair<std::string, std::string>> providers;
    std::vector<LogLine> lines;
  };
  // A line that points the entry at kKeyVariable; each row sets that variable or leaves it unset.
  const std::string from_variable = "api_key_env = \"" + std::string(kKeyVariable) + "\"\n";
  // An empty api_key falls back to the variable, but a key of spaces is used as it is. An unset,
  // empty or non-UTF-8 variable gives no key. The kind is matched exactly, so a capitalised kind
  // is unknown, while the compatible kind is accepted with a hyphen or an underscore.
  const std::vector<Case> cases = {
      {"KeyFromApiKey",
       "[providers.work]\nkind = \"openai\"\napi_key = \"sk-1\"\n",
       std::nullopt,
       {{"work", "openai"}},
       {{Level::info, registered_line("work", "openai")}}},
      {"KeyFromTheNamedVariable",
       "[providers.local]\nkind = \"openai_compat\"\n" + from_variable,
       "sk-env",
       {{"local", "local"}},
       {{Level::info, registered_line("local", "openai_compat")}}},
      {"EmptyApiKeyFallsBackToTheVariable",
       "[providers.local]\nkind = \"openai-compat\"\napi_key = \"\"\n" + from_variable,
       "sk-env",
       {{"local", "local"}},
       {{Level::info, registered_line("local", "openai-compat")}}},
      {"KeyOfSpacesIsAKey",
       "[providers.router]\nkind = \"openrouter\"\napi_key = \"   \"\n",
       std::nullopt,
       {{"router", "router"}},
       {{Level::info, registered_line("router", "openrouter")}}},
      {"UnsetVariableSkipsTheProvider",
       "[providers.local]\nkind = \"openai_compat\"\n" + from_variable,
       std::nullopt,
       {},
       {{Level::warn, skip_line("local", "openai_compat")}}},
      {"EmptyVariableSkipsTheProvider",
       "[providers.local]\nkind = \"openai_compat\"\n" + from_variable,
       "",
       {},
       {{Level::warn, skip_line("local", "openai_compat")}}},
      {"VariableThatIsNotUtf8GivesNoKey",
       "[providers.local]\nkind = \"openai_compat\"\n" + from_variable,
       "sk-\xff",
       {},
       {{Level::warn, skip_line("local", "openai_compat")}}},
      // The C interface would read the name up to the NUL byte, that is kKeyVariable itself.
      {"VariableNameWithANulByteNamesNoVariable",
       "[providers.local]\nkind = \"openai_compat\"\napi_key_env = \"" + std::string(kKeyVariable) + "\\u0000X\"\n",
       "sk-env",
       {},
       {{Level::warn, skip_line("local", "openai_compat")}}},
      {"EntryWithoutKeyOrVariableIsSkipped",
       "[providers.anthropic]\n",
       std::nullopt,
       {},
       {{Level::warn, skip_line("anthropic", "anthropic")}}},
      {"KindIsComparedByteForByte",
       "[providers.claude]\nkind = \"Anthropic\"\napi_key = \"sk-1\"\n",
       std::nullopt,
       {},
       {{Level::warn,
         "Failed to build provider provider=claude kind=Anthropic error=[ProviderError] Unknown provider kind "
         "'Anthropic'"}}},
      {"NoKindTakesTheName",
       "[providers.openai]\napi_key = \"sk-1\"\n[providers.google]\napi_key = \"g-1\"\n",
       std::nullopt,
       {{"google", "google"}, {"openai", "openai"}},
       {{Level::info, registered_line("google", "google")}, {Level::info, registered_line("openai", "openai")}}},
      {"NameThatIsNoKindIsRefused",
       "[providers.mistral]\napi_key = \"sk-1\"\n",
       std::nullopt,
       {},
       {{Level::warn,
         "Failed to build provider provider=mistral kind=mistral error=[ProviderError] Unknown provider kind "
         "'mistral'"}}},
      {"OneFailureLeavesTheOthers",
       "[providers.a]\nkind = \"nope\"\napi_key = \"k\"\n[providers.b]\nkind = \"openai\"\n" + from_variable +
           "[providers.c]\nkind = \"anthropic\"\napi_key = \"k\"\n",
       std::nullopt,
       {{"c", "anthropic"}},
       {{Level::warn,
         "Failed to build provider provider=a kind=nope error=[ProviderError] Unknown provider kind 'nope'"},
        {Level::warn, skip_line("b", "openai")},
        {Level::info, registered_line("c", "anthropic")}}},
      {"NoProvidersLogNothing", "", std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row builds from its own parsed config, with the variable set only for this iteration
    // and a fresh log capture.
    const auto config = read_config(c.toml);
    ScopedEnv variable(std::string(kKeyVariable), c.variable);
    LogCapture capture;
    const ProviderRegistry registry = build_provider_registry(config);
    // Providers come back sorted by name, as the row with two sections written in the other order
    // shows.
    EXPECT_EQ(providers_of(registry), c.providers);
    EXPECT_EQ(logged(capture), c.lines);
    // The built-in models are there whatever happened to the providers.
    EXPECT_NE(registry.get_model("claude-sonnet-4-20250514"), nullptr);
  }
}

// The key a provider calls with, seen by the stand-in model server.
boost::asio::awaitable<bool> call_once(std::shared_ptr<agent_providers::Provider> provider) {
  // A minimal one-message request; only whether the call succeeded is returned.
  auto context = agent_providers::test_support::context_from(
      R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})");
  auto answer = co_await provider->complete("m", std::move(context), agent_providers::CompletionOptions{});
  co_return answer.has_value();
}

TEST(BuildProviderRegistryTest, TheChosenKeyIsTheOneSent) {
  // api_key wins over the variable when both are given, and the variable's value is sent as it is,
  // inner space included.
  struct Case {
    std::string_view name;
    std::string keys;  // the key lines of the entry
    std::optional<std::string> variable;
    std::string_view authorization;
  };
  const std::string from_variable = "api_key_env = \"" + std::string(kKeyVariable) + "\"\n";
  const std::vector<Case> cases = {
      {"ApiKeyAlone", "api_key = \"sk-file\"\n", std::nullopt, "Bearer sk-file"},
      {"ApiKeyBeforeTheVariable", "api_key = \"sk-file\"\n" + from_variable, "sk-env", "Bearer sk-file"},
      {"VariableWhenApiKeyIsEmpty", "api_key = \"\"\n" + from_variable, "sk-env", "Bearer sk-env"},
      {"VariableValueUntrimmed", from_variable, "sk- env", "Bearer sk- env"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    ModelServer server(io.get_executor());
    // One scripted successful reply, so the call succeeds and exactly one request is recorded.
    server.enqueue(ScriptedAnswer::whole(200, "application/json",
                                         R"({"choices":[{"message":{"content":"ok"},"finish_reason":"stop"}]})"));
    const auto config =
        read_config("[providers.local]\nkind = \"openai_compat\"\nbase_url = \"" + server.base_url() + "\"\n" + c.keys);
    ScopedEnv variable(std::string(kKeyVariable), c.variable);
    const ProviderRegistry registry = build_provider_registry(config);
    ASSERT_NE(registry.provider("local"), nullptr);
    const auto answered = agent_providers::test_support::run_async(io, call_once(registry.provider("local")));
    ASSERT_TRUE(answered.has_value());
    EXPECT_TRUE(*answered);
    ASSERT_EQ(server.requests().size(), 1U);
    // The chosen key is sent as a bearer token in the Authorization header.
    EXPECT_EQ(server.requests().front().header("Authorization"), c.authorization);
  }
}

TEST(BuildProviderRegistryTest, AnthropicKindCarriesTheAnthropicSection) {
  // The top-level section's settings reach every entry of that kind, whether the kind is written
  // out or taken from the section name.
  const auto config = read_config(R"(
[anthropic]
stream_channel_capacity = 7
default_max_tokens = 99
default_thinking_budget_tokens = 55

[providers.claude]
kind = "anthropic"
api_key = "sk-ant"
base_url = "http://127.0.0.1:9"

[providers.anthropic]
api_key = "sk-ant"
)");
  const ProviderRegistry registry = build_provider_registry(config);
  for (const std::string_view name : {"claude", "anthropic"}) {
    SCOPED_TRACE(name);
    const auto* adapter =
        dynamic_cast<const agent_providers::anthropic::AnthropicProvider*>(registry.provider(name).get());
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->name(), "anthropic");
    EXPECT_EQ(adapter->stream_channel_capacity(), 7U);
    EXPECT_EQ(adapter->default_max_tokens(), 99U);
    EXPECT_EQ(adapter->default_thinking_budget_tokens(), 55U);
  }
  // An entry's own base_url is used; without one the adapter keeps its default.
  EXPECT_EQ(dynamic_cast<const agent_providers::anthropic::AnthropicProvider&>(*registry.provider("claude")).base_url(),
            "http://127.0.0.1:9");
  EXPECT_EQ(
      dynamic_cast<const agent_providers::anthropic::AnthropicProvider&>(*registry.provider("anthropic")).base_url(),
      agent_providers::anthropic::kDefaultBaseUrl);
}

TEST(BuildProviderRegistryTest, ModelOverridesChangeOnlyWhatTheyGive) {
  // The built-in table that the overridden models are compared against.
  const ProviderRegistry defaults = ProviderRegistry::with_default_models();
  const ModelDef& sonnet = *defaults.get_model("claude-sonnet-4-20250514");
  const ModelDef& gpt = *defaults.get_model("gpt-4.1-2025-04-14");

  ModelDef fresh;
  fresh.id = "local/llama";
  fresh.name = "local/llama";
  fresh.provider = "ghost";
  fresh.api = agent_proto::ApiType::openai_completions;

  // A model with an empty provider is accepted too.
  ModelDef unnamed_provider = fresh;
  unnamed_provider.id = unnamed_provider.name = "bare";
  unnamed_provider.provider = "";

  // Overriding only base_url keeps every other built-in field.
  ModelDef moved = sonnet;
  moved.base_url = "http://127.0.0.1:8080";

  // Every field given replaces the built-in one, zero and false values included.
  ModelDef repriced = gpt;
  repriced.provider = "azure";
  repriced.cost_per_1m_input = 0.5;
  repriced.cost_per_1m_output = 0.0;
  repriced.context_window = 8;
  repriced.max_tokens = 4;
  repriced.api = agent_proto::ApiType::openai_responses;
  repriced.supports_images = false;
  repriced.supports_thinking = true;
  repriced.supports_tools = false;

  const auto config = read_config(R"(
[models."local/llama"]
provider = "ghost"

[models.bare]

[models.claude-sonnet-4-20250514]
base_url = "http://127.0.0.1:8080"

[models."gpt-4.1-2025-04-14"]
provider = "azure"
cost_per_1m_input = 0.5
cost_per_1m_output = 0.0
context_window = 8
max_tokens = 4
api = "openai-responses"
supports_images = false
supports_thinking = true
supports_tools = false
)");
  LogCapture capture;
  const ProviderRegistry registry = build_provider_registry(config);
  for (const ModelDef* expected : {&fresh, &unnamed_provider, &moved, &repriced}) {
    SCOPED_TRACE(expected->id);
    const ModelDef* model = registry.get_model(expected->id);
    ASSERT_NE(model, nullptr);
    // Comparing whole models shows that nothing beyond the given fields changed.
    EXPECT_EQ(*model, *expected);
  }
  // A model of a provider that is not configured costs what its prices say; a new one costs 0.
  EXPECT_DOUBLE_EQ(registry.models().calculate_cost("gpt-4.1-2025-04-14", 2'000'000, 5), 1.0);
  // A new model with no prices given costs 0 for a million tokens each way.
  EXPECT_DOUBLE_EQ(registry.models().calculate_cost("local/llama", 1'000'000, 1'000'000), 0.0);
  // The untouched built-in models stay as they were.
  EXPECT_EQ(*registry.get_model("claude-opus-4-20250514"), *defaults.get_model("claude-opus-4-20250514"));
  // Model sections register no providers, and nothing is logged.
  EXPECT_TRUE(registry.provider_names().empty());
  EXPECT_TRUE(capture.lines().empty());
}

TEST(BuildProviderRegistryTest, ModelTheTableRefusesIsLeftOutWithAWarning) {
  config::RuntimeConfig config;
  // The model table refuses a negative price, so this model is left out with a warning while the
  // other model still registers.
  config.models["cheap"].cost_per_1m_input = -1.0;
  config.models["fine"].provider = "p";
  LogCapture capture;
  const ProviderRegistry registry = build_provider_registry(config);
  EXPECT_EQ(registry.get_model("cheap"), nullptr);
  EXPECT_NE(registry.get_model("fine"), nullptr);
  EXPECT_EQ(logged(capture),
            (std::vector<LogLine>{{Level::warn,
                                   "Failed to register model model=cheap error=[ProviderError] Model 'cheap' has an "
                                   "invalid price: cost_per_1m_input must be a finite number not below zero"}}));
}

}  // namespace
}  // namespace agent_runtime::providers
