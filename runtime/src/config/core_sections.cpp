/*
 * Declares, for each core configuration section, the record that names its fields for the shared
 * encoding layer. It then instantiates the record codec and the TOML reader of every section in
 * this one translation unit. Each Fields specialization pairs a key with a member pointer and
 * marks every field defaulted. Some pick UsizeCodec for byte and length counts, and two add a
 * check hook that runs a rule from section_checks. The two default helpers and bind_addr are the
 * only plain functions; the rest is declarations the encoding templates consume.
 */
#include "agent_runtime/config/core_sections.hpp"

#include "agent_proto/encoding/record_impl.hpp"
#include "config/section_checks.hpp"
#include "config/toml_readers.hpp"

namespace agent_runtime::config {

// The fallback of DurabilityConfig::auto_resume_on_start. "explicit" is one of the three words,
// with "true" and "false", that the environment layer accepts for
// QUELMO_DURABILITY_AUTO_RESUME_ON_START.
std::string default_auto_resume() { return "explicit"; }

// Returns the IPv4 loopback address. apply_host_and_port compares hosts with
// default_websocket_host(), not with this value.
std::string default_observability_host() { return "127.0.0.1"; }

std::string ObservabilityConfig::bind_addr() const { return host + ":" + std::to_string(port); }

}  // namespace agent_runtime::config

namespace agent_proto::encoding {

namespace config = agent_runtime::config;

// The first string given to record is the record's name, and each field's string is the key under
// which that member is read and written; every DagConfig key is marked defaulted.
template <>
struct Fields<config::DagConfig> {
  static constexpr auto value = record("DagConfig",
      field("max_parallel_nodes", &config::DagConfig::max_parallel_nodes).defaulted(),
      field("default_node_timeout_ms", &config::DagConfig::default_node_timeout_ms).defaulted(),
      field("max_dag_timeout_ms", &config::DagConfig::max_dag_timeout_ms).defaulted(),
      field("max_nesting_depth", &config::DagConfig::max_nesting_depth).defaulted(),
      field("scheduler_idle_tick_ms", &config::DagConfig::scheduler_idle_tick_ms).defaulted());
};

template <>
struct Fields<config::TimeoutsConfig> {
  static constexpr auto value = record("TimeoutsConfig",
      field("router_request_ms", &config::TimeoutsConfig::router_request_ms).defaulted(),
      field("sandbox_script_ms", &config::TimeoutsConfig::sandbox_script_ms).defaulted(),
      field("child_process_shutdown_ms", &config::TimeoutsConfig::child_process_shutdown_ms).defaulted(),
      field("cli_shutdown_drain_ms", &config::TimeoutsConfig::cli_shutdown_drain_ms).defaulted());
};

// max_message_bytes, like the byte and length counts of the durability and telemetry records, is
// coded by UsizeCodec instead of the member type's own codec.
template <>
struct Fields<config::ProtoConfig> {
  static constexpr auto value = record("ProtoConfig",
      field("max_message_bytes", &config::ProtoConfig::max_message_bytes).defaulted().codec<UsizeCodec>());
};

template <>
struct Fields<config::StorageConfig> {
  static constexpr auto value = record("StorageConfig",
      field("startup_conformance_gate", &config::StorageConfig::startup_conformance_gate).defaulted());
};

// auto_resume_on_start is plain text here, and this record adds no check on it; the environment
// layer accepts only "true", "false" or "explicit", lower-cased.
template <>
struct Fields<config::DurabilityConfig> {
  static constexpr auto value = record("DurabilityConfig",
      field("enabled", &config::DurabilityConfig::enabled).defaulted(),
      field("auto_resume_on_start", &config::DurabilityConfig::auto_resume_on_start).defaulted(),
      field("retention_days", &config::DurabilityConfig::retention_days).defaulted(),
      field("max_snapshot_bytes", &config::DurabilityConfig::max_snapshot_bytes).defaulted().codec<UsizeCodec>(),
      field("auto_resume_wait_ms", &config::DurabilityConfig::auto_resume_wait_ms).defaulted());
};

template <>
struct Fields<config::TelemetryConfig> {
  static constexpr auto value = record("TelemetryConfig",
      field("ring_buffer_size", &config::TelemetryConfig::ring_buffer_size).defaulted().codec<UsizeCodec>(),
      field("broadcast_capacity", &config::TelemetryConfig::broadcast_capacity).defaulted().codec<UsizeCodec>());

  // The check hook hands a read TelemetryConfig to check_telemetry in section_checks, and returns
  // that function's Result unchanged.
  static json::Result<void> check(const config::TelemetryConfig& telemetry) {
    return agent_runtime::config::check_telemetry(telemetry);
  }
};

template <>
struct Fields<config::ObservabilityConfig> {
  static constexpr auto value = record("ObservabilityConfig",
      field("enabled", &config::ObservabilityConfig::enabled).defaulted(),
      field("host", &config::ObservabilityConfig::host).defaulted(),
      field("port", &config::ObservabilityConfig::port).defaulted());
};

template <>
struct Fields<config::TlsConfig> {
  static constexpr auto value = record("TlsConfig",
      field("enabled", &config::TlsConfig::enabled).defaulted(),
      field("cert_path", &config::TlsConfig::cert_path).defaulted(),
      field("key_path", &config::TlsConfig::key_path).defaulted());
};

template <>
struct Fields<config::SdkConfig> {
  static constexpr auto value = record("SdkConfig",
      field("heartbeat_check_ms", &config::SdkConfig::heartbeat_check_ms).defaulted());
};

template <>
struct Fields<config::ConversationConfig> {
  static constexpr auto value = record("ConversationConfig",
      field("silent_for_evaluation", &config::ConversationConfig::silent_for_evaluation).defaulted(),
      field("silent_for_check_interval_ms", &config::ConversationConfig::silent_for_check_interval_ms).defaulted());
};

template <>
struct Fields<config::CompactionConfig> {
  static constexpr auto value = record("CompactionConfig",
      field("auto_trigger_threshold_tokens", &config::CompactionConfig::auto_trigger_threshold_tokens).defaulted());
};

template <>
struct Fields<config::AnthropicConfig> {
  static constexpr auto value = record("AnthropicConfig",
      field("stream_channel_capacity", &config::AnthropicConfig::stream_channel_capacity).defaulted(),
      field("default_max_tokens", &config::AnthropicConfig::default_max_tokens).defaulted(),
      field("default_thinking_budget_tokens", &config::AnthropicConfig::default_thinking_budget_tokens).defaulted());

  // Delegates to check_anthropic. The environment layer does not call it: it screens only
  // stream_channel_capacity, through set_queue_length.
  static json::Result<void> check(const config::AnthropicConfig& anthropic) {
    return agent_runtime::config::check_anthropic(anthropic);
  }
};

template <>
struct Fields<config::ExtensionsPolicyConfig> {
  static constexpr auto value = record("ExtensionsPolicyConfig",
      field("restart_backoff_jitter", &config::ExtensionsPolicyConfig::restart_backoff_jitter).defaulted());
};

// These are explicit instantiation definitions, so the RecordCodec code for each section is
// generated here, after the Fields specializations above, which only this file declares. Placing a
// Fields specialization after the instantiation that needs it would be ill-formed.
template struct RecordCodec<config::DagConfig>;
template struct RecordCodec<config::TimeoutsConfig>;
template struct RecordCodec<config::ProtoConfig>;
template struct RecordCodec<config::StorageConfig>;
template struct RecordCodec<config::DurabilityConfig>;
template struct RecordCodec<config::TelemetryConfig>;
template struct RecordCodec<config::ObservabilityConfig>;
template struct RecordCodec<config::TlsConfig>;
template struct RecordCodec<config::SdkConfig>;
template struct RecordCodec<config::ConversationConfig>;
template struct RecordCodec<config::CompactionConfig>;
template struct RecordCodec<config::AnthropicConfig>;
template struct RecordCodec<config::ExtensionsPolicyConfig>;

}  // namespace agent_proto::encoding

// One TOML reader per section, stamped out by the macro from toml_readers.hpp. The list matches
// the RecordCodec instantiations above, section for section and in the same order.
QUELMO_CONFIG_TOML_READER(agent_runtime::config::DagConfig);
QUELMO_CONFIG_TOML_READER(agent_runtime::config::TimeoutsConfig);
QUELMO_CONFIG_TOML_READER(agent_runtime::config::ProtoConfig);
QUELMO_CONFIG_TOML_READER(agent_runtime::config::StorageConfig);
QUELMO_CONFIG_TOML_READER(agent_runtime::config::DurabilityConfig);
QUELMO_CONFIG_TOML_READER(agent_runtime::config::TelemetryConfig);
QUELMO_CONFIG_TOML_READER(agent_runtime::config::ObservabilityConfig);
QUELMO_CONFIG_TOML_READER(agent_runtime::config::TlsConfig);
QUELMO_CONFIG_TOML_READER(agent_runtime::config::SdkConfig);
QUELMO_CONFIG_TOML_READER(agent_runtime::config::ConversationConfig);
QUELMO_CONFIG_TOML_READER(agent_runtime::config::CompactionConfig);
QUELMO_CONFIG_TOML_READER(agent_runtime::config::AnthropicConfig);
QUELMO_CONFIG_TOML_READER(agent_runtime::config::ExtensionsPolicyConfig);
