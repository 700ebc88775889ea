#pragma once

// The field declarations of the entry records, shared by their codec (entries.cpp) and by the
// environment layer, which merges the entries of the JSON variables field by field.

#include <optional>
#include <string>
#include <string_view>

#include "agent_proto/capability/orchestrator_declaration.hpp"
#include "agent_proto/encoding/record.hpp"
#include "agent_runtime/config/entries.hpp"
#include "config/section_checks.hpp"

namespace agent_proto::encoding {

// A secret text (an API key): read as written; every written form shows kRedactedSecret instead.
// Named apart from proto's SecretTextCodec, which writes the key itself: two classes of one name
// in one namespace would leave the linker to pick one body for both (a Register written by a
// program that links the runtime would carry "[REDACTED]" as its key).
struct RedactedSecretTextCodec {
  using Value = std::optional<std::string>;

  static json::Result<Value> read(ValueIn in) { return Codec<Value>::read(in); }
  static json::Result<Value> read(TextIn in) { return Codec<Value>::read(in); }
  template <TreeSource In>
  static json::Result<Value> read(In in) {
    return Codec<Value>::read(in);
  }
  static Json to_json(const Value& value) { return value ? Json(std::string(kRedactedSecret)) : Json(nullptr); }
  static void write(const Value& value, json::TextWriter& writer) {
    if (value) {
      writer.string(kRedactedSecret);
    } else {
      writer.null();
    }
  }
};

namespace config = agent_runtime::config;

template <>
struct Fields<config::ProviderEntry> {
  static constexpr auto value = record("ProviderEntry",
      field("kind", &config::ProviderEntry::kind).defaulted(),
      field("api_key", &config::ProviderEntry::api_key).defaulted().codec<RedactedSecretTextCodec>(),
      field("api_key_env", &config::ProviderEntry::api_key_env).defaulted(),
      field("base_url", &config::ProviderEntry::base_url).defaulted());
};

template <>
struct Fields<config::ModelOverride> {
  static constexpr auto value = record("ModelOverride",
      field("provider", &config::ModelOverride::provider).defaulted(),
      field("cost_per_1m_input", &config::ModelOverride::cost_per_1m_input).defaulted(),
      field("cost_per_1m_output", &config::ModelOverride::cost_per_1m_output).defaulted(),
      field("context_window", &config::ModelOverride::context_window).defaulted(),
      field("max_tokens", &config::ModelOverride::max_tokens).defaulted(),
      field("api", &config::ModelOverride::api).defaulted(),
      field("supports_images", &config::ModelOverride::supports_images).defaulted(),
      field("supports_thinking", &config::ModelOverride::supports_thinking).defaulted(),
      field("supports_tools", &config::ModelOverride::supports_tools).defaulted(),
      field("base_url", &config::ModelOverride::base_url).defaulted());

  static json::Result<void> check(const config::ModelOverride& model) { return config::check_model_override(model); }
};

template <>
struct Fields<config::OrchestratorEntry> {
  static constexpr auto value = record("OrchestratorEntry",
      field("model", &config::OrchestratorEntry::model).defaulted(),
      field("system_prompt", &config::OrchestratorEntry::system_prompt).defaulted(),
      field("system_prompt_path", &config::OrchestratorEntry::system_prompt_path).defaulted(),
      field("temperature", &config::OrchestratorEntry::temperature).defaulted(),
      field("max_tokens", &config::OrchestratorEntry::max_tokens).defaulted(),
      field("thinking_enabled", &config::OrchestratorEntry::thinking_enabled).defaulted(),
      field("stop_sequences", &config::OrchestratorEntry::stop_sequences).defaulted(),
      field("endpoint_name", &config::OrchestratorEntry::endpoint_name).defaulted(),
      field("api_key", &config::OrchestratorEntry::api_key).defaulted().codec<RedactedSecretTextCodec>(),
      field("base_url", &config::OrchestratorEntry::base_url).defaulted(),
      field("provider", &config::OrchestratorEntry::provider).defaulted());
};

template <>
struct Fields<config::ExtensionEntry> {
  static constexpr auto value = record("ExtensionEntry",
      field("name", &config::ExtensionEntry::name),
      field("language", &config::ExtensionEntry::language).defaulted(),
      field("entry", &config::ExtensionEntry::entry).defaulted(),
      field("command", &config::ExtensionEntry::command).defaulted(),
      field("args", &config::ExtensionEntry::args).defaulted(),
      field("runtime", &config::ExtensionEntry::runtime).defaulted(),
      field("dependencies", &config::ExtensionEntry::dependencies).defaulted(),
      field("restart_on_crash", &config::ExtensionEntry::restart_on_crash).defaulted(),
      field("max_restarts", &config::ExtensionEntry::max_restarts).defaulted(),
      field("initial_backoff_ms", &config::ExtensionEntry::initial_backoff_ms).defaulted(),
      field("max_backoff_ms", &config::ExtensionEntry::max_backoff_ms).defaulted(),
      field("working_dir", &config::ExtensionEntry::working_dir).defaulted());
};

}  // namespace agent_proto::encoding
