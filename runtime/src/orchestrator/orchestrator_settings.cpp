/*
 * Resolves an orchestrator's settings by laying an optional configuration entry over its
 * declaration, with any field the entry sets taking precedence. resolve_orchestrator_settings
 * first rejects a side that gives both an inline prompt and a prompt path. It then picks each
 * field through entry_first and applies the base_url rule. It also picks the prompt source and
 * requires a model unless an endpoint name is set. debug_string renders the result for logs with
 * the api_key shown only as a redaction marker, and operator<< streams the same text.
 */
#include "agent_runtime/orchestrator/orchestrator_settings.hpp"

#include <cmath>
#include <ostream>
#include <utility>

#include "agent_log/dispatch.hpp"
#include "agent_proto/json/read_error.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/orchestrator/plan_error.hpp"

namespace agent_runtime::orchestrator {

namespace {

// The target used for the warning about an ignored base_url.
constexpr std::string_view kOrchestratorSettingsLogTarget = "agent_runtime::orchestrator";

// The entry's value where it sets one, else the declaration's.
template <class T>
std::optional<T> entry_first(const config::OrchestratorEntry* entry, std::optional<T> config::OrchestratorEntry::*field,
                             const std::optional<T>& declared) {
  // A null entry, or an entry field left unset, falls back to the declaration; a field set on the
  // entry always takes precedence.
  if (entry != nullptr && entry->*field) return entry->*field;
  return declared;
}

// The order is entry inline, entry path, declared inline, declared path, then the default prompt.
// The origin records which side named the file, and read_system_prompt refuses declaration-origin
// files.
SystemPromptSource prompt_source(const agent_proto::OrchestratorDeclaration& declaration,
                                 const config::OrchestratorEntry* entry) {
  if (entry != nullptr && entry->system_prompt) return Inline{*entry->system_prompt};
  if (entry != nullptr && entry->system_prompt_path) {
    return Path{*entry->system_prompt_path, PromptFileOrigin::configuration};
  }
  if (declaration.system_prompt) return Inline{*declaration.system_prompt};
  if (declaration.system_prompt_path) return Path{*declaration.system_prompt_path, PromptFileOrigin::declaration};
  return Inline{std::string(kDefaultOrchestratorPrompt)};
}

// Debug renderings of the field values.
std::string debug_value(const std::string& text) { return agent_proto::json::quote_debug(text); }

// NaN and the infinities are spelled out; other values go through the JSON double writer.
std::string debug_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  agent_proto::json::append_double(out, value);
  return out;
}

std::string debug_value(std::uint64_t value) { return std::to_string(value); }

template <class T>
std::string debug_value(const std::optional<T>& value) {
  // Optionals are rendered as Some(...) or None.
  return value ? "Some(" + debug_value(*value) + ")" : "None";
}

std::string debug_value(const SystemPromptSource& source) {
  if (const auto* text = std::get_if<Inline>(&source)) return "Inline(" + debug_value(text->text) + ")";
  const auto& file = std::get<Path>(source);
  return "Path(" + debug_value(file.path) +
         (file.origin == PromptFileOrigin::configuration ? ", configuration)" : ", declaration)");
}

}  // namespace

std::expected<ResolvedOrchestratorSettings, agent_proto::FrameworkError> resolve_orchestrator_settings(
    const agent_proto::OrchestratorDeclaration& declaration, const config::OrchestratorEntry* entry) {
  const std::string& name = declaration.name;
  // Conflicts are checked within one side. An entry that sets only an inline prompt beside a
  // declared path is allowed, and the entry wins.
  const bool entry_conflicts = entry != nullptr && entry->system_prompt && entry->system_prompt_path;
  if (entry_conflicts || (declaration.system_prompt && declaration.system_prompt_path)) {
    return std::unexpected(plan_error(name, kPromptConflictReason));
  }

  using Entry = config::OrchestratorEntry;
  ResolvedOrchestratorSettings settings;
  const std::optional<std::string> model = entry_first(entry, &Entry::model, declaration.model);
  settings.endpoint_name = entry_first(entry, &Entry::endpoint_name, declaration.endpoint_name);
  settings.api_key = entry_first(entry, &Entry::api_key, declaration.api_key);
  settings.provider = entry_first(entry, &Entry::provider, declaration.provider);
  settings.temperature = entry_first(entry, &Entry::temperature, declaration.temperature);
  settings.max_tokens = entry_first(entry, &Entry::max_tokens, declaration.max_tokens);
  settings.thinking_enabled =
      entry_first(entry, &Entry::thinking_enabled, declaration.thinking_enabled).value_or(false);

  // A declared address goes only with the declared key: a key the operator configured (for the
  // orchestrator or, with no key here, for its provider) never goes to an extension's address.
  const bool key_declared = (entry == nullptr || !entry->api_key) && declaration.api_key;
  if (entry != nullptr && entry->base_url) {
    settings.base_url = entry->base_url;
  } else if (declaration.base_url && key_declared) {
    settings.base_url = declaration.base_url;
  } else if (declaration.base_url) {
    agent_log::warn(kOrchestratorSettingsLogTarget,
                    "Ignoring the declared base_url of an orchestrator without its own declared api_key",
                    {{"orchestrator", name}});
  }

  // A non-empty entry list replaces the declared list whole; an empty entry list cannot clear it.
  settings.stop_sequences =
      entry != nullptr && !entry->stop_sequences.empty() ? entry->stop_sequences : declaration.stop_sequences;
  settings.system_prompt = prompt_source(declaration, entry);

  // A missing model is accepted when an endpoint name is set, and settings.model then keeps its
  // default value.
  if (model) {
    settings.model = *model;
  } else if (!settings.endpoint_name) {
    return std::unexpected(plan_error(name, kNoModelReason));
  }
  return settings;
}

std::string ResolvedOrchestratorSettings::debug_string() const {
  std::string out = "ResolvedOrchestratorSettings { system_prompt: ";
  out.append(debug_value(system_prompt));
  out.append(", model: ").append(debug_value(model));
  out.append(", temperature: ").append(debug_value(temperature));
  out.append(", max_tokens: ").append(debug_value(max_tokens));
  out.append(", thinking_enabled: ").append(thinking_enabled ? "true" : "false");
  out.append(", stop_sequences: [");
  for (std::size_t i = 0; i < stop_sequences.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(debug_value(stop_sequences[i]));
  }
  out.append("], endpoint_name: ").append(debug_value(endpoint_name));
  out.append(", api_key: ");
  // The key itself never appears; only whether one is present shows.
  out.append(api_key ? "Some(\"" + std::string(agent_proto::kRedactedSecret) + "\")" : "None");
  out.append(", base_url: ").append(debug_value(base_url));
  out.append(", provider: ").append(debug_value(provider));
  out.append(" }");
  return out;
}

std::ostream& operator<<(std::ostream& out, const ResolvedOrchestratorSettings& settings) {
  return out << settings.debug_string();
}

}  // namespace agent_runtime::orchestrator
