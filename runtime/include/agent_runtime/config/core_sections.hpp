#pragma once

// The sections of the runtime configuration that tune one runtime component each: the workflow
// executor ([dag]), time limits ([timeouts]), the frame codec ([proto]), the storage gate
// ([storage]), the durable run journal ([durability]), the telemetry bus ([telemetry]), the
// observability listener ([observability]), TLS of the WebSocket listener ([tls]), extension
// processes ([sdk], [extensions_policy]), conversation rooms ([conversation]), context compaction
// ([compaction]) and the Anthropic adapter ([anthropic]).
//
// Each record's member initialisers are its defaults: the values of keys that the file leaves out
// and of a section the file does not have. The records are plain values read from the file (TOML)
// through the record codec and then only read; they do not interpret their values.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/encoding/unit_enum.hpp"

namespace agent_runtime::config {

// The largest ring or queue a section may ask for (in entries): the telemetry ring and broadcast
// channel, the Anthropic stream channel, the in-memory audit store and the event-bus ring. Such a
// size is also at least 1; the reader refuses other values, as they would exhaust memory or leave
// the component without room.
inline constexpr std::uint64_t kMaxQueueLength = 1048576;

// "explicit": the value of `durability.auto_resume_on_start` when the file leaves it out.
std::string default_auto_resume();
// "127.0.0.1": the host of the observability listener when the file leaves it out.
std::string default_observability_host();

// Whether the conversation ticker runs ("ticker") or rooms are only evaluated when polled.
enum class SilentForEvaluation : std::uint8_t { ticker, poll };

// The jitter applied to the restart delays of supervised extension processes.
enum class RestartBackoffJitter : std::uint8_t { full, none };

// [dag]: limits of the workflow executor.
struct DagConfig {
  // Nodes of one run that may run at once when the run request sets no limit.
  std::uint32_t max_parallel_nodes = 100;
  std::uint64_t default_node_timeout_ms = 3600000;
  std::uint64_t max_dag_timeout_ms = 7200000;
  std::uint32_t max_nesting_depth = 100;
  // The longest the executor's main loop may take to notice an event that has no signal of its
  // own. Every event it waits for has one, so it sets no timer: a waiting run costs nothing.
  std::uint64_t scheduler_idle_tick_ms = 5;

  friend bool operator==(const DagConfig&, const DagConfig&) = default;
};

// [timeouts]
struct TimeoutsConfig {
  // Default time limit of a request the router sends to an extension.
  std::uint64_t router_request_ms = 300000;
  // Time limit of a script run under the sandbox.
  std::uint64_t sandbox_script_ms = 60000;
  // Grace period between SIGTERM and SIGKILL for an extension process.
  std::uint64_t child_process_shutdown_ms = 5000;
  // Shutdown drain of the command-line program.
  std::uint64_t cli_shutdown_drain_ms = 5000;

  friend bool operator==(const TimeoutsConfig&, const TimeoutsConfig&) = default;
};

// [proto]
struct ProtoConfig {
  // Largest wire frame; the frame codec takes 0 as 16777216 and caps the value at 4294967295.
  std::uint64_t max_message_bytes = 16777216;

  friend bool operator==(const ProtoConfig&, const ProtoConfig&) = default;
};

// [storage]
struct StorageConfig {
  // Whether server start runs the storage conformance gate (only when a database URL is set).
  bool startup_conformance_gate = true;

  friend bool operator==(const StorageConfig&, const StorageConfig&) = default;
};

// [durability]: the durable journal of workflow runs.
struct DurabilityConfig {
  bool enabled = false;
  // Any text; the resume sweep runs at start only when `enabled` and this is "true" in any case.
  std::string auto_resume_on_start = default_auto_resume();
  std::uint32_t retention_days = 30;
  // Largest node input or output the journal stores whole.
  std::uint64_t max_snapshot_bytes = 1048576;
  // How long, from its start, the auto-resume sweep keeps retrying runs whose workers or teams
  // are not registered yet, trying them again each time an extension registers (0: not at all).
  std::uint64_t auto_resume_wait_ms = 300000;

  friend bool operator==(const DurabilityConfig&, const DurabilityConfig&) = default;
};

// [telemetry]: the telemetry bus. Both sizes are between 1 and kMaxQueueLength.
struct TelemetryConfig {
  // Recent events kept in the bus's ring.
  std::uint64_t ring_buffer_size = 20000;
  // Capacity of the broadcast channel to live subscribers.
  std::uint64_t broadcast_capacity = 1024;

  friend bool operator==(const TelemetryConfig&, const TelemetryConfig&) = default;
};

// [observability]: the HTTP listener of health, readiness and metrics.
struct ObservabilityConfig {
  bool enabled = true;
  std::string host = default_observability_host();
  std::uint16_t port = 9090;

  // "{host}:{port}", the host as written (not bracketed, not checked). Cannot fail.
  std::string bind_addr() const;

  friend bool operator==(const ObservabilityConfig&, const ObservabilityConfig&) = default;
};

// [tls]: TLS of the WebSocket listener. Empty paths mean none; they fail where TLS is built.
struct TlsConfig {
  bool enabled = false;
  std::string cert_path;
  std::string key_path;

  friend bool operator==(const TlsConfig&, const TlsConfig&) = default;
};

// [sdk]
struct SdkConfig {
  // Handed to every extension process as "QUELMO_SDK_HEARTBEAT_CHECK_MS".
  std::uint64_t heartbeat_check_ms = 5000;

  friend bool operator==(const SdkConfig&, const SdkConfig&) = default;
};

// [conversation]: the runtime's setting for conversation rooms (not a room's own record).
struct ConversationConfig {
  SilentForEvaluation silent_for_evaluation = SilentForEvaluation::ticker;
  // Period of the conversation ticker; the ticker takes 0 as 1.
  std::uint64_t silent_for_check_interval_ms = 1000;

  friend bool operator==(const ConversationConfig&, const ConversationConfig&) = default;
};

// [compaction]
struct CompactionConfig {
  // Token estimate from which a completion triggers compaction; 0 turns compaction off.
  std::uint32_t auto_trigger_threshold_tokens = 0;

  friend bool operator==(const CompactionConfig&, const CompactionConfig&) = default;
};

// [anthropic]: settings of the Anthropic adapter.
struct AnthropicConfig {
  // Capacity, in stream events, of the channel of a streamed completion; 1 to kMaxQueueLength.
  std::uint64_t stream_channel_capacity = 64;
  std::uint32_t default_max_tokens = 4096;
  std::uint32_t default_thinking_budget_tokens = 1024;

  friend bool operator==(const AnthropicConfig&, const AnthropicConfig&) = default;
};

// [extensions_policy]: shared by every supervised extension process.
struct ExtensionsPolicyConfig {
  RestartBackoffJitter restart_backoff_jitter = RestartBackoffJitter::full;

  friend bool operator==(const ExtensionsPolicyConfig&, const ExtensionsPolicyConfig&) = default;
};

}  // namespace agent_runtime::config

namespace agent_proto::encoding {

template <>
struct EnumTexts<agent_runtime::config::SilentForEvaluation> {
  static constexpr std::array<std::string_view, 2> texts{"ticker", "poll"};
};
template <>
struct EnumTexts<agent_runtime::config::RestartBackoffJitter> {
  static constexpr std::array<std::string_view, 2> texts{"full", "none"};
};

template <>
struct Codec<agent_runtime::config::DagConfig> : RecordCodec<agent_runtime::config::DagConfig> {};
template <>
struct Codec<agent_runtime::config::TimeoutsConfig> : RecordCodec<agent_runtime::config::TimeoutsConfig> {};
template <>
struct Codec<agent_runtime::config::ProtoConfig> : RecordCodec<agent_runtime::config::ProtoConfig> {};
template <>
struct Codec<agent_runtime::config::StorageConfig> : RecordCodec<agent_runtime::config::StorageConfig> {};
template <>
struct Codec<agent_runtime::config::DurabilityConfig> : RecordCodec<agent_runtime::config::DurabilityConfig> {};
template <>
struct Codec<agent_runtime::config::TelemetryConfig> : RecordCodec<agent_runtime::config::TelemetryConfig> {};
template <>
struct Codec<agent_runtime::config::ObservabilityConfig> : RecordCodec<agent_runtime::config::ObservabilityConfig> {};
template <>
struct Codec<agent_runtime::config::TlsConfig> : RecordCodec<agent_runtime::config::TlsConfig> {};
template <>
struct Codec<agent_runtime::config::SdkConfig> : RecordCodec<agent_runtime::config::SdkConfig> {};
template <>
struct Codec<agent_runtime::config::ConversationConfig> : RecordCodec<agent_runtime::config::ConversationConfig> {};
template <>
struct Codec<agent_runtime::config::CompactionConfig> : RecordCodec<agent_runtime::config::CompactionConfig> {};
template <>
struct Codec<agent_runtime::config::AnthropicConfig> : RecordCodec<agent_runtime::config::AnthropicConfig> {};
template <>
struct Codec<agent_runtime::config::ExtensionsPolicyConfig>
    : RecordCodec<agent_runtime::config::ExtensionsPolicyConfig> {};

extern template struct RecordCodec<agent_runtime::config::DagConfig>;
extern template struct RecordCodec<agent_runtime::config::TimeoutsConfig>;
extern template struct RecordCodec<agent_runtime::config::ProtoConfig>;
extern template struct RecordCodec<agent_runtime::config::StorageConfig>;
extern template struct RecordCodec<agent_runtime::config::DurabilityConfig>;
extern template struct RecordCodec<agent_runtime::config::TelemetryConfig>;
extern template struct RecordCodec<agent_runtime::config::ObservabilityConfig>;
extern template struct RecordCodec<agent_runtime::config::TlsConfig>;
extern template struct RecordCodec<agent_runtime::config::SdkConfig>;
extern template struct RecordCodec<agent_runtime::config::ConversationConfig>;
extern template struct RecordCodec<agent_runtime::config::CompactionConfig>;
extern template struct RecordCodec<agent_runtime::config::AnthropicConfig>;
extern template struct RecordCodec<agent_runtime::config::ExtensionsPolicyConfig>;

}  // namespace agent_proto::encoding
