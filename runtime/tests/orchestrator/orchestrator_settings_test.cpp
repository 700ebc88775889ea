/*
 * Checks how resolve_orchestrator_settings merges an orchestrator's declaration with an optional
 * configuration entry into ResolvedOrchestratorSettings, and which inputs it refuses as plan
 * errors. Each table case builds its inputs with the declared and configured helpers, runs the
 * resolver under a LogCapture, and compares the whole result and the captured warning texts in
 * order. The refusal cases check the error's code, message, details JSON and retry flag. The debug
 * text is compared byte for byte, including the redacted key, and the default prompt's byte length
 * is fixed here too.
 */
#include "agent_runtime/orchestrator/orchestrator_settings.hpp"

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_writer.hpp"
#include "support/log_capture.hpp"

namespace agent_runtime::orchestrator {
namespace {

using agent_proto::OrchestratorDeclaration;
using agent_proto::test_support::LogCapture;
using config::OrchestratorEntry;

// Every declaration is named "planner" and has a description, so all error messages and warnings
// in this file name that orchestrator; the callback then sets only the fields a case is about.
OrchestratorDeclaration declared(const std::function<void(OrchestratorDeclaration&)>& fill) {
  OrchestratorDeclaration declaration;
  declaration.name = "planner";
  declaration.description = "plans runs";
  fill(declaration);
  return declaration;
}

// The entry starts default-constructed, so any field the callback leaves alone counts as not set
// by the entry.
OrchestratorEntry configured(const std::function<void(OrchestratorEntry&)>& fill) {
  OrchestratorEntry entry;
  fill(entry);
  return entry;
}

// Settings with the default prompt and `model`, every other field unset.
ResolvedOrchestratorSettings settings_with(const std::function<void(ResolvedOrchestratorSettings&)>& fill) {
  ResolvedOrchestratorSettings settings;
  // The default prompt is what the resolver yields when neither source names a prompt, so cases
  // without a prompt can expect this value without restating it.
  settings.system_prompt = Inline{std::string(kDefaultOrchestratorPrompt)};
  // "m-declared" is the same value with_model sets, so a case that uses with_model and gives the
  // entry no model expects this value unchanged.
  settings.model = "m-declared";
  fill(settings);
  return settings;
}

// Shared filler that gives a declaration a model, so a case does not hit the "no model resolved"
// refusal.
void with_model(OrchestratorDeclaration& d) { d.model = "m-declared"; }

// The exact warning text, including the orchestrator=planner field, logged when a declared
// base_url is discarded; both dropping cases expect it exactly once.
const std::string kDroppedUrlWarning =
    "Ignoring the declared base_url of an orchestrator without its own declared api_key orchestrator=planner";

TEST(OrchestratorSettingsTest, EntryValuesWinOverTheDeclaration) {
  struct Case {
    std::string_view name;
    OrchestratorDeclaration declaration;
    std::optional<OrchestratorEntry> entry;
    ResolvedOrchestratorSettings expected;
    std::vector<std::string> warnings;
  };
  // Each case gives the declaration, an optional entry (nullopt means the resolver gets a null
  // entry pointer), the full expected settings and the warning texts in log order.
  const std::vector<Case> cases = {
      {"DeclarationAlone",
       declared([](auto& d) {
         with_model(d);
         d.temperature = 0.5;
         d.max_tokens = 100;
         // With no entry, every declared field is carried over as it is.
         d.thinking_enabled = true;
         d.stop_sequences = {"END"};
         d.endpoint_name = "ep";
         d.provider = "anthropic";
       }),
       std::nullopt,
       settings_with([](auto& s) {
         s.temperature = 0.5;
         s.max_tokens = 100;
         s.thinking_enabled = true;
         s.stop_sequences = {"END"};
         s.endpoint_name = "ep";
         s.provider = "anthropic";
       }),
       {}},
      {"EntryReplacesWhatItSets",
       declared([](auto& d) {
         with_model(d);
         d.temperature = 0.5;
         d.max_tokens = 100;
         d.provider = "anthropic";
       }),
       configured([](auto& e) {
         e.model = "m-entry";
         // A temperature of 0.0 counts as set: it replaces the declared 0.5. The declared
         // max_tokens of 100 and provider survive because the entry leaves them unset.
         e.temperature = 0.0;
         e.endpoint_name = "ep-entry";
       }),
       settings_with([](auto& s) {
         s.model = "m-entry";
         s.temperature = 0.0;
         s.max_tokens = 100;
         s.endpoint_name = "ep-entry";
         s.provider = "anthropic";
       }),
       {}},
      {"EntryFalseThinkingBeatsDeclaredTrue",
       declared([](auto& d) {
         with_model(d);
         // The expected settings leave thinking_enabled false, so an entry's explicit false
         // outranks this declared true; the next case shows that false is also the result when
         // neither source sets it.
         d.thinking_enabled = true;
       }),
       configured([](auto& e) { e.thinking_enabled = false; }),
       settings_with([](auto&) {}),
       {}},
      {"ThinkingIsOffWhenNeitherSetsIt",
       declared(with_model),
       configured([](auto&) {}),
       settings_with([](auto&) {}),
       {}},
      {"EmptyEntryStopSequencesKeepTheDeclaredOnes",
       declared([](auto& d) {
         with_model(d);
         // An empty entry list counts as unset, so ["END"] survives. A non-empty entry list
         // replaces the declared list whole: in the next case ["END", "STOP"] becomes ["HALT"].
         d.stop_sequences = {"END"};
       }),
       configured([](auto& e) { e.stop_sequences = {}; }),
       settings_with([](auto& s) { s.stop_sequences = {"END"}; }),
       {}},
      {"EntryStopSequencesReplaceTheDeclaredOnes",
       declared([](auto& d) {
         with_model(d);
         d.stop_sequences = {"END", "STOP"};
       }),
       configured([](auto& e) { e.stop_sequences = {"HALT"}; }),
       settings_with([](auto& s) { s.stop_sequences = {"HALT"}; }),
       {}},
      {"EndpointAloneGivesAnEmptyModel",
       declared([](auto& d) { d.endpoint_name = "prod"; }),
       std::nullopt,
       settings_with([](auto& s) {
         // With an endpoint but no model anywhere, resolution still succeeds and the model is the
         // empty string; the refusal test shows that with neither a model nor an endpoint it
         // fails.
         s.model = "";
         s.endpoint_name = "prod";
       }),
       {}},
      {"EntryModelWithDeclaredEndpoint",
       declared([](auto& d) { d.endpoint_name = "prod"; }),
       configured([](auto& e) { e.model = "m-entry"; }),
       settings_with([](auto& s) {
         s.model = "m-entry";
         s.endpoint_name = "prod";
       }),
       {}},
      {"EntryInlinePromptBeatsDeclaredPath",
       declared([](auto& d) {
         with_model(d);
         // Entry and declaration prompts compete across kinds: the entry's inline text beats a
         // declared path, and the result is Inline.
         d.system_prompt_path = "/srv/prompt.txt";
       }),
       configured([](auto& e) { e.system_prompt = "entry text"; }),
       settings_with([](auto& s) { s.system_prompt = Inline{"entry text"}; }),
       {}},
      {"EntryPathBeatsDeclaredInlinePrompt",
       declared([](auto& d) {
         with_model(d);
         d.system_prompt = "declared text";
       }),
       configured([](auto& e) { e.system_prompt_path = "/etc/quelmo/prompt.txt"; }),
       settings_with([](auto& s) {
         // A path taken from the entry gets the configuration origin; a declared path keeps the
         // declaration origin, as a later case shows.
         s.system_prompt = Path{"/etc/quelmo/prompt.txt", PromptFileOrigin::configuration};
       }),
       {}},
      {"DeclaredInlinePrompt",
       declared([](auto& d) {
         with_model(d);
         // An empty declared text still counts as a prompt: the result is Inline{""} and not the
         // default prompt.
         d.system_prompt = "";
       }),
       configured([](auto&) {}),
       settings_with([](auto& s) { s.system_prompt = Inline{""}; }),
       {}},
      {"DeclaredPathKeepsItsOrigin",
       declared([](auto& d) {
         with_model(d);
         d.system_prompt_path = "/etc/passwd";
       }),
       std::nullopt,
       settings_with([](auto& s) {
         s.system_prompt = Path{"/etc/passwd", PromptFileOrigin::declaration};
       }),
       {}},
      {"DeclaredUrlGoesWithTheDeclaredKey",
       declared([](auto& d) {
         with_model(d);
         d.api_key = "sk-declared";
         // The declared base_url is kept only together with the declared api_key. Here the entry
         // sets only provider, so the declared key and URL both survive and the entry's provider
         // is used.
         d.base_url = "https://models.example";
       }),
       configured([](auto& e) { e.provider = "openai"; }),
       settings_with([](auto& s) {
         s.api_key = "sk-declared";
         s.base_url = "https://models.example";
         s.provider = "openai";
       }),
       {}},
      {"DeclaredUrlIsDroppedForTheEntryKey",
       declared([](auto& d) {
         with_model(d);
         d.api_key = "sk-declared";
         // The entry's key replaces the declared one, so the declared URL is dropped and one
         // warning is logged.
         d.base_url = "https://models.example";
       }),
       configured([](auto& e) { e.api_key = "sk-operator"; }),
       settings_with([](auto& s) { s.api_key = "sk-operator"; }),
       {kDroppedUrlWarning}},
      {"DeclaredUrlIsDroppedWithoutAnyKey",
       declared([](auto& d) {
         with_model(d);
         // With no key from either source, the declared URL is still dropped with the warning,
         // while the declared provider is kept.
         d.base_url = "https://models.example";
         d.provider = "openai";
       }),
       std::nullopt,
       settings_with([](auto& s) { s.provider = "openai"; }),
       {kDroppedUrlWarning}},
      {"EntryUrlWinsSilently",
       declared([](auto& d) {
         with_model(d);
         d.base_url = "https://models.example";
       }),
       configured([](auto& e) {
         e.api_key = "sk-operator";
         // The entry's own base_url is used with no warning, even though the declared one is
         // discarded.
         e.base_url = "http://127.0.0.1:11434";
       }),
       settings_with([](auto& s) {
         s.api_key = "sk-operator";
         s.base_url = "http://127.0.0.1:11434";
       }),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so each case sees only the log lines from its own resolution.
    LogCapture capture;
    // &*c.entry passes the address of the optional's value; an empty optional becomes nullptr,
    // meaning no configuration entry.
    auto settings = resolve_orchestrator_settings(c.declaration, c.entry ? &*c.entry : nullptr);
    // ASSERT ends the case here, so a failed resolution is never dereferenced below.
    ASSERT_TRUE(settings.has_value()) << settings.error().text();
    EXPECT_EQ(*settings, c.expected);
    std::vector<std::string> warnings;
    // Every captured line must be a warning from the agent_runtime::orchestrator target. The texts
    // are collected in order, so an extra, missing or reordered warning fails the comparison.
    for (const auto& line : capture.lines()) {
      EXPECT_EQ(line.level, agent_log::Level::warn);
      EXPECT_EQ(line.target, "agent_runtime::orchestrator");
      warnings.push_back(line.text);
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST(OrchestratorSettingsTest, ConflictingPromptsAndMissingModelsAreRefused) {
  struct Case {
    std::string_view name;
    OrchestratorDeclaration declaration;
    std::optional<OrchestratorEntry> entry;
    std::string_view reason;
  };
  // A generic lambda, so it fills both OrchestratorDeclaration and OrchestratorEntry; setting both
  // prompt forms makes the conflict.
  const auto both = [](auto& source) {
    source.system_prompt = "text";
    source.system_prompt_path = "/p";
  };
  // A conflicting declaration is refused even when the entry's own prompt would override it. The
  // third case has neither a model nor an endpoint and still expects the conflict reason, so the
  // prompt check comes first. A provider or a temperature alone does not count as a model.
  const std::vector<Case> cases = {
      {"EntrySetsBoth", declared(with_model), configured(both),
       "system_prompt and system_prompt_path are mutually exclusive"},
      {"DeclarationSetsBoth", declared([&](auto& d) {
         with_model(d);
         both(d);
       }),
       configured([](auto& e) { e.system_prompt = "entry text"; }),
       "system_prompt and system_prompt_path are mutually exclusive"},
      {"ConflictIsFoundBeforeTheMissingModel", declared([](auto&) {}), configured(both),
       "system_prompt and system_prompt_path are mutually exclusive"},
      {"NoModelNoEndpoint", declared([](auto&) {}), std::nullopt,
       "no model resolved (decoration, TOML, env all unset)"},
      {"EntryWithoutModelOrEndpoint", declared([](auto& d) { d.provider = "openai"; }),
       configured([](auto& e) { e.temperature = 0.2; }), "no model resolved (decoration, TOML, env all unset)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = resolve_orchestrator_settings(c.declaration, c.entry ? &*c.entry : nullptr);
    ASSERT_FALSE(settings.has_value());
    const agent_proto::FrameworkError& error = settings.error();
    EXPECT_EQ(error.code, agent_proto::FrameworkErrorCode::OrchestratorPlanError);
    // The message is a fixed prefix with the orchestrator's name, followed by the reason.
    EXPECT_EQ(error.message, "Orchestrator 'planner' plan failed: " + std::string(c.reason));
    ASSERT_TRUE(error.details.has_value());
    EXPECT_EQ(agent_proto::json::dump(*error.details),
              R"({"orchestrator":"planner","reason":")" + std::string(c.reason) + "\"}");
    EXPECT_FALSE(error.retryable);
  }
}

TEST(OrchestratorSettingsTest, DiagnosticFormsHideTheKey) {
  ResolvedOrchestratorSettings settings;
  settings.system_prompt = Path{"/etc/quelmo/prompt.txt", PromptFileOrigin::configuration};
  settings.model = "claude-sonnet-4-20250514";
  settings.temperature = 0.25;
  settings.max_tokens = 2048;
  settings.thinking_enabled = true;
  settings.stop_sequences = {"END", "\n"};
  // The key must appear only as "[REDACTED]" in both diagnostic forms.
  settings.api_key = "sk-very-secret";
  settings.provider = "anthropic";
  // Optional fields print as Some(...) or None, strings are quoted, and a path prompt prints with
  // its origin; the newline stop sequence is escaped as \n.
  const std::string expected =
      R"(ResolvedOrchestratorSettings { system_prompt: Path("/etc/quelmo/prompt.txt", configuration), )"
      R"(model: "claude-sonnet-4-20250514", temperature: Some(0.25), max_tokens: Some(2048), thinking_enabled: true, )"
      R"(stop_sequences: ["END", "\n"], endpoint_name: None, api_key: Some("[REDACTED]"), base_url: None, )"
      R"(provider: Some("anthropic") })";
  EXPECT_EQ(settings.debug_string(), expected);
  std::ostringstream streamed;
  // Streaming must produce exactly the same text as debug_string.
  streamed << settings;
  EXPECT_EQ(streamed.str(), expected);

  ResolvedOrchestratorSettings plain;
  // Quotes inside an inline prompt are escaped. The unset model prints as "" and not None, unlike
  // the optional fields.
  plain.system_prompt = Inline{"Pick \"one\"."};
  EXPECT_EQ(plain.debug_string(),
            R"(ResolvedOrchestratorSettings { system_prompt: Inline("Pick \"one\"."), model: "", temperature: None, )"
            R"(max_tokens: None, thinking_enabled: false, stop_sequences: [], endpoint_name: None, api_key: None, )"
            R"(base_url: None, provider: None })");
}

TEST(OrchestratorSettingsTest, DefaultPromptHasItsByteLength) {
  // 224 is the default prompt's length in bytes, so any edit to the prompt must update this count;
  // the prompt must also stay on a single line.
  EXPECT_EQ(kDefaultOrchestratorPrompt.size(), 224U);
  EXPECT_EQ(kDefaultOrchestratorPrompt.find('\n'), std::string_view::npos);
}

}  // namespace
}  // namespace agent_runtime::orchestrator
