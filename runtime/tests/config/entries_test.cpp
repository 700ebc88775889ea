/*
 * Checks how the configuration reader turns the extensions, providers, models, orchestrators and
 * anthropic sections into their entry types, both from TOML (through test_support::read_config and
 * RuntimeConfig::from_toml) and from JSON (through the codec's from_text). Each test reads a small
 * document and compares whole entries with values built field by field, so a changed default in
 * any entry type shows up as a mismatch. Refusals are checked by their exact reason text and key
 * path, and the last test checks that every written form hides API keys.
 */
#include "agent_runtime/config/entries.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_runtime/config/runtime_config.hpp"
#include "support/config_reading.hpp"

namespace agent_runtime::config {
namespace {

using test_support::read_config;

// Leaves every field but the name at the type's defaults, so entries given only a name can be
// compared with it.
ExtensionEntry named(std::string name) {
  ExtensionEntry entry;
  entry.name = std::move(name);
  return entry;
}

// Pins each default of a name-only entry: restart on crash, 5 restarts, backoff from 100 ms up to
// 30000 ms, and every optional field unset.
TEST(EntriesTest, ExtensionEntryWithOnlyNameTakesEveryDefault) {
  const RuntimeConfig config = read_config("[[extensions]]\nname = \"worker\"\n");
  ASSERT_EQ(config.extensions.size(), 1U);
  const ExtensionEntry& entry = config.extensions[0];
  EXPECT_EQ(entry.name, "worker");
  EXPECT_EQ(entry.language, "");
  EXPECT_EQ(entry.entry, "");
  EXPECT_FALSE(entry.command.has_value());
  EXPECT_TRUE(entry.args.empty());
  EXPECT_FALSE(entry.runtime.has_value());
  EXPECT_TRUE(entry.dependencies.empty());
  EXPECT_TRUE(entry.restart_on_crash);
  EXPECT_EQ(entry.max_restarts, 5U);
  EXPECT_EQ(entry.initial_backoff_ms, 100U);
  EXPECT_EQ(entry.max_backoff_ms, 30000U);
  EXPECT_FALSE(entry.working_dir.has_value());
}

// The inline-table entry shows that an unknown key such as max_restart is dropped rather than
// refused, and that an empty command string counts as a set command. Array entries are positional
// in field order: a one-element array sets only the name, and the thirteenth element "surplus"
// past the twelve fields is ignored. Both entries named "b" stay, in file order, so names are not
// deduplicated.
TEST(EntriesTest, ExtensionEntriesKeepFileOrderAndEveryForm) {
  const RuntimeConfig config = read_config(R"(
extensions = [
  { name = "b", command = "", max_restarts = 0, max_restart = 9 },
  ["only-name"],
  ["full", "python", "main.py", "python3", ["-u"], "3.12", ["dep"], false, 1, 2, 3, "/srv", "surplus"],
  { name = "b" },
]
)");
  ExtensionEntry first = named("b");
  first.command = "";
  first.max_restarts = 0;
  ExtensionEntry full = named("full");
  full.language = "python";
  full.entry = "main.py";
  full.command = "python3";
  full.args = {"-u"};
  full.runtime = "3.12";
  full.dependencies = {"dep"};
  full.restart_on_crash = false;
  full.max_restarts = 1;
  full.initial_backoff_ms = 2;
  full.max_backoff_ms = 3;
  full.working_dir = "/srv";
  EXPECT_EQ(config.extensions, (std::vector<ExtensionEntry>{first, named("only-name"), full, named("b")}));
  // An empty array gives no entries rather than an error.
  EXPECT_TRUE(read_config("extensions = []").extensions.empty());
}

// An array provider fills kind, api_key, api_key_env and base_url in that order, and the fifth
// element "e" is dropped. Keys are matched case-sensitively, so "OpenAI" and "openai" are separate
// entries. The misspelled base_urls is ignored, which leaves "OpenAI" as empty as the bare
// "openrouter" section.
TEST(EntriesTest, ProviderEntryForms) {
  const RuntimeConfig config = read_config(R"(
providers.pair = ["openai", "sk-1"]
providers.five = ["a", "b", "c", "d", "e"]
[providers.openrouter]
[providers.OpenAI]
base_urls = "typo"
[providers.openai]
api_key_env = "OPENAI_KEY"
)");
  ProviderMap expected;
  expected["pair"] = ProviderEntry{"openai", "sk-1", std::nullopt, std::nullopt};
  expected["five"] = ProviderEntry{"a", "b", "c", "d"};
  expected["openrouter"] = ProviderEntry{};
  expected["OpenAI"] = ProviderEntry{};
  expected["openai"] = ProviderEntry{std::nullopt, std::nullopt, "OPENAI_KEY", std::nullopt};
  EXPECT_EQ(config.providers, expected);
}

// The integer price 3 reads as 3.0, and max_tokens accepts 4294967296, so that field is wider than
// 32 bits. api is accepted as a string, as a one-key table whose value is an empty table, or as a
// section header naming the variant.
TEST(EntriesTest, ModelOverrideForms) {
  const RuntimeConfig config = read_config(R"(
[models."gpt-4.1"]
cost_per_1m_input = 3
context_window = 1047576
max_tokens = 4294967296
api = "openai-responses"
supports_tools = true
[models.table-form]
api = { "openai-responses" = {} }
[models.section-form.api.google-generative-ai]
[models.gpt-4.1]
provider = "ignored"
)");
  ModelOverride quoted;
  quoted.cost_per_1m_input = 3.0;
  quoted.context_window = 1047576;
  quoted.max_tokens = 4294967296ULL;
  quoted.api = agent_proto::ApiType::openai_responses;
  quoted.supports_tools = true;
  EXPECT_EQ(config.models.at("gpt-4.1"), quoted);
  EXPECT_EQ(config.models.at("table-form").api, agent_proto::ApiType::openai_responses);
  EXPECT_EQ(config.models.at("section-form").api, agent_proto::ApiType::google_generative_ai);
  // Without quotes the dot nests a table: the entry is "gpt-4" and its key "1" is not defined.
  EXPECT_EQ(config.models.at("gpt-4"), ModelOverride{});
  // The four entries are "gpt-4.1", "table-form", "section-form" and "gpt-4".
  EXPECT_EQ(config.models.size(), 4U);
}

// The integer 2 is read as the floating temperature 2.0. With stop_sequences absent, the expected
// default-built entry must also have an empty list.
TEST(EntriesTest, OrchestratorEntryWithoutStopSequencesHasAnEmptyList) {
  const RuntimeConfig config = read_config("[orchestrators.planner]\nmodel = \"m\"\ntemperature = 2\n");
  OrchestratorEntry expected;
  expected.model = "m";
  expected.temperature = 2.0;
  EXPECT_EQ(config.orchestrators.at("planner"), expected);
}

TEST(EntriesTest, AnthropicSectionForms) {
  // The section form changes only default_max_tokens, which leaves the other two fields at 64 and
  // 1024. The array form sets the first field to 5, with 4096 and 1024 kept, so the defaults are
  // {64, 4096, 1024}.
  EXPECT_EQ(read_config("[anthropic]\ndefault_max_tokens = 100").anthropic, (AnthropicConfig{64, 100, 1024}));
  EXPECT_EQ(read_config("anthropic = [5]").anthropic, (AnthropicConfig{5, 4096, 1024}));
}

TEST(EntriesTest, RefusesValuesOfTheWrongKindOrRange) {
  // Each case is a name, TOML text and the exact reason expected. The u32 fields refuse -1 and
  // 4294967296 (one past the largest u32), and the u64 fields refuse floats. Prices must be finite
  // and 0 or more. api strings match case-sensitively against the four lowercase variant names,
  // and the table form needs exactly one key.
  test_support::expect_reasons({
      {"ExtensionWithoutName", "[[extensions]]\nlanguage = \"python\"", "missing field `name`"},
      {"EmptyPositionalExtension", "extensions = [[]]", "invalid length 0, expected struct ExtensionEntry with 12 elements"},
      {"ExtensionAsString", "extensions = [\"x\"]", "invalid type: string \"x\", expected struct ExtensionEntry"},
      {"ExtensionAsDate", "extensions = [1979-05-27]", "invalid type: date, expected struct ExtensionEntry"},
      {"NegativeRestarts", "[[extensions]]\nname = \"a\"\nmax_restarts = -1", "invalid value: integer `-1`, expected u32"},
      {"WideRestarts", "[[extensions]]\nname = \"a\"\nmax_restarts = 4294967296",
       "invalid value: integer `4294967296`, expected u32"},
      {"FloatBackoff", "[[extensions]]\nname = \"a\"\ninitial_backoff_ms = 1.5",
       "invalid type: floating point `1.5`, expected u64"},
      {"MixedArgs", "[[extensions]]\nname = \"a\"\nargs = [\"x\", 1]", "invalid type: integer `1`, expected a string"},
      {"ExtensionsAsString", "extensions = \"all\"", "invalid type: string \"all\", expected a sequence"},
      {"ProvidersAsArrayOfTables", "[[providers]]\nkind = \"openai\"", "invalid type: sequence, expected a map"},
      {"ProviderAsString", "[providers]\nopenai = \"sk\"", "invalid type: string \"sk\", expected struct ProviderEntry"},
      {"ModelAsString", "[models]\nm = \"x\"", "invalid type: string \"x\", expected struct ModelOverride"},
      {"OrchestratorAsNumber", "[orchestrators]\no = 1", "invalid type: integer `1`, expected struct OrchestratorEntry"},
      {"AnthropicAsBoolean", "anthropic = true", "invalid type: boolean `true`, expected struct AnthropicConfig"},
      {"WideDefaultMaxTokens", "[anthropic]\ndefault_max_tokens = 4294967296",
       "invalid value: integer `4294967296`, expected u32"},
      {"FloatContextWindow", "[models.m]\ncontext_window = 1.5", "invalid type: floating point `1.5`, expected u64"},
      {"NegativeContextWindow", "[models.m]\ncontext_window = -1", "invalid value: integer `-1`, expected u64"},
      {"StringFlag", "[models.m]\nsupports_tools = \"true\"", "invalid type: string \"true\", expected a boolean"},
      {"StopSequencesWithNumber", "[orchestrators.o]\nstop_sequences = [1]",
       "invalid type: integer `1`, expected a string"},
      {"ApiCase", "[models.m]\napi = \"Anthropic-Messages\"",
       "unknown variant `Anthropic-Messages`, expected one of `anthropic-messages`, `openai-completions`, "
       "`openai-responses`, `google-generative-ai`"},
      {"ApiTableWithoutKey", "[models.m]\napi = {}", "wanted exactly 1 element, found 0 elements"},
      {"ApiTableWithTwoKeys", "[models.m]\napi = { anthropic-messages = {}, openai-responses = {} }",
       "wanted exactly 1 element, more than 1 element"},
      {"ApiTableWithValue", "[models.m]\napi = { openai-responses = { x = 1 } }", "expected empty table"},
      {"ApiTableWithArray", "[models.m]\napi = { openai-responses = [1] }", "expected empty array"},
      {"ApiTableWithString", "[models.m]\napi = { openai-responses = \"x\" }", "expected table, found string"},
      {"ApiTableWithDate", "[models.m]\napi = { openai-responses = 1979-05-27 }", "expected table, found datetime"},
      {"ApiAsNumber", "[models.m]\napi = 5", "wanted string or table"},
      {"ApiAsArray", "[models.m]\napi = [\"anthropic-messages\"]", "wanted string or table"},
      {"NegativePrice", "[models.m]\ncost_per_1m_input = -0.5",
       "invalid value for `cost_per_1m_input`: floating point `-0.5`, expected a finite amount of 0 or more"},
      {"InfinitePrice", "[models.m]\ncost_per_1m_output = inf",
       "invalid value for `cost_per_1m_output`: floating point `inf`, expected a finite amount of 0 or more"},
  });
}

// key_path quotes a segment that holds a dot, and numbers array-of-tables elements from 0, so the
// second extensions entry is "extensions.1".
TEST(EntriesTest, ErrorPathNamesTheEntry) {
  auto read = RuntimeConfig::from_toml("[models.\"gpt-4.1\"]\napi = 5\n");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().key_path(), "models.\"gpt-4.1\".api");
  auto second = RuntimeConfig::from_toml("[[extensions]]\nname = \"a\"\n[[extensions]]\nargs = 1\n");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().key_path(), "extensions.1.args");
}

// The JSON reader keeps the TOML rules: unknown keys such as "x" are ignored and null leaves
// api_key unset. In the positional model array, the second element lands in cost_per_1m_input and
// the fourth in context_window.
TEST(EntriesTest, JsonFormsReadTheSameKeys) {
  auto provider = agent_proto::encoding::from_text<ProviderEntry>(R"({"kind": "openai", "api_key": null, "x": 1})");
  ASSERT_TRUE(provider.has_value()) << provider.error().text();
  EXPECT_EQ(*provider, (ProviderEntry{"openai", std::nullopt, std::nullopt, std::nullopt}));

  auto model = agent_proto::encoding::from_text<ModelOverride>(R"(["p", 3, null, 100])");
  ASSERT_TRUE(model.has_value()) << model.error().text();
  EXPECT_EQ(model->cost_per_1m_input, 3.0);
  EXPECT_EQ(model->context_window, 100U);

  struct Case {
    std::string_view name;
    std::string_view json;
    std::string_view error;
  };
  // Unlike an absent key, null for stop_sequences is refused, and so is a repeated key. text()
  // adds the line and column, while message() (used below) gives only the bare reason.
  const std::vector<Case> cases = {
      {"NullStopSequences", R"({"stop_sequences": null})", "invalid type: null, expected a sequence at line 1 column 23"},
      {"DuplicateField", R"({"model": "a", "model": "b"})", "duplicate field `model` at line 1 column 22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = agent_proto::encoding::from_text<OrchestratorEntry>(c.json);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text(), c.error);
  }
  auto nameless = agent_proto::encoding::from_text<ExtensionEntry>(R"({"language": "python"})");
  ASSERT_FALSE(nameless.has_value());
  EXPECT_EQ(nameless.error().message(), "missing field `name`");
  auto short_array = agent_proto::encoding::from_text<ExtensionEntry>("[]");
  ASSERT_FALSE(short_array.has_value());
  EXPECT_EQ(short_array.error().message(), "invalid length 0, expected struct ExtensionEntry with 12 elements");
}

// The written JSON replaces api_key with "[REDACTED]", keeps api_key_env as is and omits the unset
// base_url. Stream output of both entry types must not contain the key, and an entry with no key
// writes no api_key member at all.
TEST(EntriesTest, WrittenFormsRedactApiKeys) {
  const ProviderEntry provider{"openai", "sk-secret", "OPENAI_API_KEY", std::nullopt};
  EXPECT_EQ(agent_proto::encoding::to_text(provider),
            R"({"kind":"openai","api_key":"[REDACTED]","api_key_env":"OPENAI_API_KEY"})");
  OrchestratorEntry orchestrator;
  orchestrator.api_key = "sk-secret";
  std::ostringstream out;
  out << orchestrator << ' ' << provider;
  EXPECT_EQ(out.str().find("sk-secret"), std::string::npos) << out.str();
  EXPECT_EQ(agent_proto::encoding::to_json(orchestrator).at("api_key"), "[REDACTED]");
  EXPECT_FALSE(agent_proto::encoding::to_json(ProviderEntry{}).contains("api_key"));
}

}  // namespace
}  // namespace agent_runtime::config
