#pragma once

// The entry records of the runtime configuration: things the operator lists by name rather than
// settings of one component. Language-model providers (`ProviderEntry`, map `providers`), model
// definitions and price overrides (`ModelOverride`, map `models`), orchestrator settings
// (`OrchestratorEntry`, map `orchestrators`) and extension processes to launch (`ExtensionEntry`,
// list `extensions`; not the registry's record of a connected extension).
//
// Each record is read with the same keys, types and defaults from "framework.toml" and from the
// JSON held in the environment variables QUELMO_{PROVIDERS,MODELS,ORCHESTRATORS,EXTENSIONS}_JSON:
// an object keyed by field name (unknown keys ignored, a JSON key given twice refused) or an array
// of the fields in declaration order. Only `ExtensionEntry::name` is required. Content is not
// checked here (kinds, languages, paths are checked where the entry is used), except that a model
// price is finite and not negative. The `api_key` of providers and orchestrators is a secret:
// every written form (JSON value, JSON text, stream output) shows "[REDACTED]" in its place.

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/types/model_def.hpp"

namespace agent_runtime::config {

// One [providers.<name>] table; the name is the provider's name in the provider registry.
struct ProviderEntry {
  // Adapter kind; the provider's name serves when absent.
  std::optional<std::string> kind;
  // The key itself; a secret.
  std::optional<std::string> api_key;
  // Name of the environment variable that holds the key, read when the registry is built.
  std::optional<std::string> api_key_env;
  std::optional<std::string> base_url;

  friend bool operator==(const ProviderEntry&, const ProviderEntry&) = default;
};

// One [models.<id>] table; the name is the model id. An absent field leaves the model's built-in
// value.
struct ModelOverride {
  std::optional<std::string> provider;
  // US dollars per million tokens; finite and 0 or more.
  std::optional<double> cost_per_1m_input;
  std::optional<double> cost_per_1m_output;
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_tokens;
  std::optional<agent_proto::ApiType> api;
  std::optional<bool> supports_images;
  std::optional<bool> supports_thinking;
  std::optional<bool> supports_tools;
  std::optional<std::string> base_url;

  friend bool operator==(const ModelOverride&, const ModelOverride&) = default;
};

// One [orchestrators.<name>] table; the name is the orchestrator's declared name.
struct OrchestratorEntry {
  std::optional<std::string> model;
  std::optional<std::string> system_prompt;
  std::optional<std::string> system_prompt_path;
  std::optional<double> temperature;
  std::optional<std::uint64_t> max_tokens;
  std::optional<bool> thinking_enabled;
  // Not optional: an absent key gives an empty list (JSON null is refused).
  std::vector<std::string> stop_sequences;
  std::optional<std::string> endpoint_name;
  // A secret.
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> provider;

  friend bool operator==(const OrchestratorEntry&, const OrchestratorEntry&) = default;
};

// One [[extensions]] table: an extension program the runtime launches and supervises. Texts are
// kept as written (no trimming, no expansion); an optional text that is present, even empty, is
// set.
struct ExtensionEntry {
  std::string name;
  // "", "rust" or "python" when the entry is launched; any text is read.
  std::string language;
  // The program or script to launch.
  std::string entry;
  // When set, the program run with `args` whatever `language` and `entry` say.
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> runtime;
  std::vector<std::string> dependencies;
  bool restart_on_crash = true;
  std::uint32_t max_restarts = 5;
  std::uint64_t initial_backoff_ms = 100;
  std::uint64_t max_backoff_ms = 30000;
  std::optional<std::string> working_dir;

  friend bool operator==(const ExtensionEntry&, const ExtensionEntry&) = default;
};

// The maps of named entries, keyed by the name exactly as written.
using ProviderMap = std::map<std::string, ProviderEntry>;
using ModelMap = std::map<std::string, ModelOverride>;
using OrchestratorMap = std::map<std::string, OrchestratorEntry>;

// The entry as compact JSON text with its secret redacted; for logs and test output.
std::ostream& operator<<(std::ostream& out, const ProviderEntry& entry);
std::ostream& operator<<(std::ostream& out, const ModelOverride& entry);
std::ostream& operator<<(std::ostream& out, const OrchestratorEntry& entry);
std::ostream& operator<<(std::ostream& out, const ExtensionEntry& entry);

}  // namespace agent_runtime::config

namespace agent_proto::encoding {

template <>
struct Codec<agent_runtime::config::ProviderEntry> : RecordCodec<agent_runtime::config::ProviderEntry> {};
template <>
struct Codec<agent_runtime::config::ModelOverride> : RecordCodec<agent_runtime::config::ModelOverride> {};
template <>
struct Codec<agent_runtime::config::OrchestratorEntry> : RecordCodec<agent_runtime::config::OrchestratorEntry> {};
template <>
struct Codec<agent_runtime::config::ExtensionEntry> : RecordCodec<agent_runtime::config::ExtensionEntry> {};

extern template struct RecordCodec<agent_runtime::config::ProviderEntry>;
extern template struct RecordCodec<agent_runtime::config::ModelOverride>;
extern template struct RecordCodec<agent_runtime::config::OrchestratorEntry>;
extern template struct RecordCodec<agent_runtime::config::ExtensionEntry>;

}  // namespace agent_proto::encoding
