#pragma once

// The configuration sections that other subsystems own: skill loading ([skills]), chat sessions
// ([session]), cron schedules with the operator's overrides of declared schedules ([schedule],
// [schedule.declared.<name>]), the webhook listener ([webhook_ingress]), dynamic-webhook storage
// ([webhook]) and the outbound event bus ([event_bus]). Their keys, types and defaults are fixed
// here; what the values do belongs to the subsystem that reads them.
//
// The member initialisers are the defaults. Texts are kept as written (a path beginning "~/" is
// expanded by its user); the event-bus ring holds between 1 and kMaxQueueLength events.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent_proto/encoding/record.hpp"

namespace agent_runtime::config {

// ["~/.config/quelmo/skills"]: `skills.directories` when the file leaves it out.
std::vector<std::string> default_skill_dirs();
// "file": `session.storage` when the file leaves it out.
std::string default_session_storage();
// "~/.config/quelmo/sessions": `session.directory` when the file leaves it out.
std::string default_session_dir();
// "memory": the `storage` of [schedule] and [event_bus] when the file leaves it out.
std::string default_storage();
// "memory": `webhook.storage` when the file leaves it out.
std::string default_webhook_storage();
// "127.0.0.1": `webhook_ingress.host` when the file leaves it out.
std::string default_host();
// [100, 500, 2000]: `event_bus.delivery_backoff_ms` when the file leaves it out.
std::vector<std::uint64_t> default_delivery_backoff_ms();

// [skills]
struct SkillsConfig {
  // Skill directories in the order of loading; an empty list in the file stays empty.
  std::vector<std::string> directories = default_skill_dirs();
  bool auto_activate = true;
  std::uint64_t max_activated = 20;
  std::uint64_t max_skill_tokens = 0;

  friend bool operator==(const SkillsConfig&, const SkillsConfig&) = default;
};

// [session]
struct SessionConfig {
  std::string storage = default_session_storage();
  std::string directory = default_session_dir();

  friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
};

// One entry of [schedule.declared]: the operator's override of every declared schedule of that
// name. Both keys are unset when absent.
struct DeclaredScheduleOverride {
  // The tenant under which the declared schedule is stored and fired.
  std::optional<std::string> tenant_id;
  std::optional<bool> disabled;

  friend bool operator==(const DeclaredScheduleOverride&, const DeclaredScheduleOverride&) = default;
};

// [schedule]
struct ScheduleConfig {
  // Exactly "db" keeps schedules in the database.
  std::string storage = default_storage();
  // The most missed fires the start-up sweep handles per schedule.
  std::uint32_t catch_up_max_fires_per_schedule = 1000;
  std::uint64_t tick_interval_ms = 250;
  // Overrides by declared schedule name, compared exactly.
  std::map<std::string, DeclaredScheduleOverride> declared;

  friend bool operator==(const ScheduleConfig&, const ScheduleConfig&) = default;
};

// [webhook_ingress]: the webhook HTTP listener.
struct WebhookIngressConfig {
  // Bind address; an IP literal (IPv6 in brackets), parsed where the listener binds.
  std::string host = default_host();
  std::uint16_t port = 9100;
  // Base URL under which webhook addresses are reported; an empty text is set.
  std::optional<std::string> public_url;
  std::uint64_t max_body_bytes = 10000000;
  std::uint64_t max_sync_timeout_ms = 300000;
  // Whether "webhook.create" may name a worker list.
  bool allow_worker_list = true;
  // Idempotency values remembered per webhook name; the ingress takes 0 as 1.
  std::uint64_t in_memory_dedupe_capacity = 10000;

  // "{host}:{port}", the host as written. Cannot fail.
  std::string bind_addr() const;

  friend bool operator==(const WebhookIngressConfig&, const WebhookIngressConfig&) = default;
};

// [webhook]
struct WebhookConfig {
  // Exactly "db" keeps dynamic webhooks in the database.
  std::string storage = default_webhook_storage();

  friend bool operator==(const WebhookConfig&, const WebhookConfig&) = default;
};

// [event_bus]: the outbound event bus.
struct EventBusConfig {
  // Exactly "db" also persists events in the database.
  std::string storage = default_storage();
  // Capacity of the in-memory event ring (and of the replay table): 1 to kMaxQueueLength.
  std::uint64_t in_memory_capacity = 10000;
  std::uint64_t dedupe_ttl_hours = 24;
  std::uint32_t delivery_max_attempts = 3;
  // The wait before each retry; the last one serves every later retry.
  std::vector<std::uint64_t> delivery_backoff_ms = default_delivery_backoff_ms();
  std::uint64_t retention_days = 30;
  // The wait before every retry when `delivery_backoff_ms` is empty.
  std::uint64_t fallback_retry_backoff_ms = 500;
  std::uint64_t default_list_page_size = 100;

  friend bool operator==(const EventBusConfig&, const EventBusConfig&) = default;
};

}  // namespace agent_runtime::config

namespace agent_proto::encoding {

template <>
struct Codec<agent_runtime::config::SkillsConfig> : RecordCodec<agent_runtime::config::SkillsConfig> {};
template <>
struct Codec<agent_runtime::config::SessionConfig> : RecordCodec<agent_runtime::config::SessionConfig> {};
template <>
struct Codec<agent_runtime::config::DeclaredScheduleOverride>
    : RecordCodec<agent_runtime::config::DeclaredScheduleOverride> {};
template <>
struct Codec<agent_runtime::config::ScheduleConfig> : RecordCodec<agent_runtime::config::ScheduleConfig> {};
template <>
struct Codec<agent_runtime::config::WebhookIngressConfig> : RecordCodec<agent_runtime::config::WebhookIngressConfig> {};
template <>
struct Codec<agent_runtime::config::WebhookConfig> : RecordCodec<agent_runtime::config::WebhookConfig> {};
template <>
struct Codec<agent_runtime::config::EventBusConfig> : RecordCodec<agent_runtime::config::EventBusConfig> {};

extern template struct RecordCodec<agent_runtime::config::SkillsConfig>;
extern template struct RecordCodec<agent_runtime::config::SessionConfig>;
extern template struct RecordCodec<agent_runtime::config::DeclaredScheduleOverride>;
extern template struct RecordCodec<agent_runtime::config::ScheduleConfig>;
extern template struct RecordCodec<agent_runtime::config::WebhookIngressConfig>;
extern template struct RecordCodec<agent_runtime::config::WebhookConfig>;
extern template struct RecordCodec<agent_runtime::config::EventBusConfig>;

}  // namespace agent_proto::encoding
