#pragma once

// The whole configuration of the runtime: 36 top-level keys, most of them sections of their own.
// It is filled in layers, lowest first: the built-in defaults (the member initialisers of every
// record), the file "framework.toml", the environment variables, and for `start` its command-line
// options. After start-up it is read-only: the server copies it and hands single values to the
// components it builds.
//
// Reading the file: every key is optional except `name` in an [[extensions]] entry; keys the
// configuration does not define are skipped at every level (and listed at debug level); values of
// the wrong kind, integers outside their width, unknown enumeration names and the values refused
// by the sections' own bounds end the read with a ConfigError locating the first such value in the
// file. The record's JSON form (the codec's writers) shows secrets as "[REDACTED]".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/encoding/record.hpp"
#include "agent_runtime/config/config_error.hpp"
#include "agent_runtime/config/core_sections.hpp"
#include "agent_runtime/config/entries.hpp"
#include "agent_runtime/config/environment.hpp"
#include "agent_runtime/config/governance_sections.hpp"
#include "agent_runtime/config/subsystem_sections.hpp"
#include "agent_sandbox/policy/sandbox_config.hpp"

namespace agent_runtime::config {

// "/tmp/quelmo.sock": `socket_path` when the file leaves it out.
std::string default_socket_path();
// "127.0.0.1": `websocket_host` when the file leaves it out.
std::string default_websocket_host();

struct RuntimeConfig {
  // Path of the runtime's Unix-domain socket.
  std::string socket_path = default_socket_path();
  // Port of the WebSocket listener; 0 for none.
  std::uint16_t websocket_port = 0;
  bool websocket_enabled = false;
  std::string websocket_host = default_websocket_host();
  std::uint64_t max_extensions = 100;
  // Period of the extension process supervisor.
  std::uint64_t heartbeat_interval_ms = 60000;
  std::uint32_t heartbeat_miss_threshold = 45;
  BudgetConfig budget;
  DagConfig dag;
  SkillsConfig skills;
  SessionConfig session;
  PermissionsConfig permissions;
  AuditConfig audit;
  TelemetryConfig telemetry;
  ObservabilityConfig observability;
  TlsConfig tls;
  ProviderMap providers;
  ModelMap models;
  // In the order of the file, then of QUELMO_EXTENSIONS_JSON.
  std::vector<ExtensionEntry> extensions;
  OrchestratorMap orchestrators;
  bool multi_tenant = false;
  WebhookIngressConfig webhook_ingress;
  WebhookConfig webhook;
  EventBusConfig event_bus;
  AuthConfig auth;
  CompactionConfig compaction;
  ScheduleConfig schedule;
  agent_sandbox::policy::SandboxConfig sandbox;
  TimeoutsConfig timeouts;
  SdkConfig sdk;
  AnthropicConfig anthropic;
  ExtensionsPolicyConfig extensions_policy;
  ProtoConfig proto;
  StorageConfig storage;
  ConversationConfig conversation;
  DurabilityConfig durability;

  // The effective configuration: the file at `path` over the defaults, then `env` over both (a
  // snapshot_environment() in the program, any map in tests). When the file's metadata cannot be
  // read (it does not exist, a directory on the way cannot be searched) the defaults take the
  // file's place; nothing is logged. Errors: a file that exists but cannot be read, as the
  // system's text and number ("Permission denied (os error 13)", "Is a directory (os error
  // 21)"); content that is not UTF-8 ("stream did not contain valid UTF-8"); any failure of
  // from_toml. Blocks for the file read; keeps no state.
  [[nodiscard]] static std::expected<RuntimeConfig, ConfigError> from_file(const std::filesystem::path& path,
                                                                           const Environment& env);

  // The file layer alone: `text` (a whole TOML document) over the defaults, without the
  // environment. Errors, each located in `text`: a syntax error or a key defined twice ("duplicate
  // key `{}`"); "invalid type: {found}, expected {kind}" ("a string", "a boolean", "u16", "u32",
  // "u64", "usize", "f64", "a sequence", "a map", "struct {Record}"); "invalid value: integer
  // `{n}`, expected {width}"; "unknown variant `{}`, expected {names}"; the enumeration table
  // form's texts; "missing field `name`" and "invalid length 0, expected struct ExtensionEntry
  // with 12 elements" for an extension entry; "invalid value for `{key}`: ..." for a value out of
  // a section's bounds. A date-time in place of a section or entry is refused like any other
  // wrong kind.
  [[nodiscard]] static std::expected<RuntimeConfig, ConfigError> from_toml(std::string_view text);

  // Lays the environment over this record, in the fixed order of its steps; never fails.
  void apply_env_overrides(const Environment& env);

  friend bool operator==(const RuntimeConfig&, const RuntimeConfig&) = default;
};

// The record as compact JSON text with its secrets redacted; for logs and test output.
std::ostream& operator<<(std::ostream& out, const RuntimeConfig& config);

}  // namespace agent_runtime::config

namespace agent_proto::encoding {

template <>
struct Codec<agent_runtime::config::RuntimeConfig> : RecordCodec<agent_runtime::config::RuntimeConfig> {};
extern template struct RecordCodec<agent_runtime::config::RuntimeConfig>;

}  // namespace agent_proto::encoding
