/*
 * Supplies the default values of the subsystem sections and the webhook listener's address, then
 * declares each section's fields to the record codec so that one declaration serves the JSON
 * readers and the TOML reader alike. Every field is declared defaulted. Only the event bus record
 * adds a check that runs on the values read, through check_event_bus. The explicit instantiations
 * at the end compile each record's codec and its TOML reader in this file alone, which is what the
 * extern declarations in toml_readers.hpp rely on.
 */
#include "agent_runtime/config/subsystem_sections.hpp"

#include "agent_proto/encoding/record_impl.hpp"
#include "config/section_checks.hpp"
#include "config/toml_readers.hpp"

namespace agent_runtime::config {

// The path keeps its leading "~" as plain text; nothing in this file expands it.
std::vector<std::string> default_skill_dirs() { return {"~/.config/quelmo/skills"}; }

std::string default_session_storage() { return "file"; }

std::string default_session_dir() { return "~/.config/quelmo/sessions"; }

std::string default_storage() { return "memory"; }

// Webhook storage follows the general default storage, so changing default_storage changes both.
std::string default_webhook_storage() { return default_storage(); }

std::string default_host() { return "127.0.0.1"; }

// Three retry delays, growing from 100 to 2000.
std::vector<std::uint64_t> default_delivery_backoff_ms() { return {100, 500, 2000}; }

std::string WebhookIngressConfig::bind_addr() const { return host + ":" + std::to_string(port); }

}  // namespace agent_runtime::config

namespace agent_proto::encoding {

namespace config = agent_runtime::config;

// The quoted names are the keys accepted in the file and in JSON, so renaming one changes which
// configurations are read.
template <>
struct Fields<config::SkillsConfig> {
  // Size counts are read through UsizeCodec rather than the field type's own codec.
  static constexpr auto value = record("SkillsConfig",
      field("directories", &config::SkillsConfig::directories).defaulted(),
      field("auto_activate", &config::SkillsConfig::auto_activate).defaulted(),
      field("max_activated", &config::SkillsConfig::max_activated).defaulted().codec<UsizeCodec>(),
      field("max_skill_tokens", &config::SkillsConfig::max_skill_tokens).defaulted().codec<UsizeCodec>());
};

template <>
struct Fields<config::SessionConfig> {
  static constexpr auto value = record("SessionConfig",
      field("storage", &config::SessionConfig::storage).defaulted(),
      field("directory", &config::SessionConfig::directory).defaulted());
};

// One entry of ScheduleConfig's declared list, read with the same field machinery as the top-level
// sections.
template <>
struct Fields<config::DeclaredScheduleOverride> {
  static constexpr auto value = record("DeclaredScheduleOverride",
      field("tenant_id", &config::DeclaredScheduleOverride::tenant_id).defaulted(),
      field("disabled", &config::DeclaredScheduleOverride::disabled).defaulted());
};

template <>
struct Fields<config::ScheduleConfig> {
  static constexpr auto value = record("ScheduleConfig",
      field("storage", &config::ScheduleConfig::storage).defaulted(),
      field("catch_up_max_fires_per_schedule", &config::ScheduleConfig::catch_up_max_fires_per_schedule).defaulted(),
      field("tick_interval_ms", &config::ScheduleConfig::tick_interval_ms).defaulted(),
      field("declared", &config::ScheduleConfig::declared).defaulted());
};

template <>
struct Fields<config::WebhookIngressConfig> {
  static constexpr auto value = record("WebhookIngressConfig",
      field("host", &config::WebhookIngressConfig::host).defaulted(),
      field("port", &config::WebhookIngressConfig::port).defaulted(),
      field("public_url", &config::WebhookIngressConfig::public_url).defaulted(),
      field("max_body_bytes", &config::WebhookIngressConfig::max_body_bytes).defaulted().codec<UsizeCodec>(),
      field("max_sync_timeout_ms", &config::WebhookIngressConfig::max_sync_timeout_ms).defaulted(),
      field("allow_worker_list", &config::WebhookIngressConfig::allow_worker_list).defaulted(),
      field("in_memory_dedupe_capacity", &config::WebhookIngressConfig::in_memory_dedupe_capacity)
          .defaulted()
          .codec<UsizeCodec>());
};

template <>
struct Fields<config::WebhookConfig> {
  static constexpr auto value = record("WebhookConfig", field("storage", &config::WebhookConfig::storage).defaulted());
};

template <>
struct Fields<config::EventBusConfig> {
  static constexpr auto value = record("EventBusConfig",
      field("storage", &config::EventBusConfig::storage).defaulted(),
      field("in_memory_capacity", &config::EventBusConfig::in_memory_capacity).defaulted().codec<UsizeCodec>(),
      field("dedupe_ttl_hours", &config::EventBusConfig::dedupe_ttl_hours).defaulted(),
      field("delivery_max_attempts", &config::EventBusConfig::delivery_max_attempts).defaulted(),
      field("delivery_backoff_ms", &config::EventBusConfig::delivery_backoff_ms).defaulted(),
      field("retention_days", &config::EventBusConfig::retention_days).defaulted(),
      field("fallback_retry_backoff_ms", &config::EventBusConfig::fallback_retry_backoff_ms).defaulted(),
      field("default_list_page_size", &config::EventBusConfig::default_list_page_size).defaulted().codec<UsizeCodec>());

  // Runs on the event bus values after they are read; the first value outside check_event_bus's
  // bounds, in declaration order, becomes the read error.
  static json::Result<void> check(const config::EventBusConfig& event_bus) { return config::check_event_bus(event_bus); }
};

// Each record's codec is instantiated once, here, next to its Fields declaration.
template struct RecordCodec<config::SkillsConfig>;
template struct RecordCodec<config::SessionConfig>;
template struct RecordCodec<config::DeclaredScheduleOverride>;
template struct RecordCodec<config::ScheduleConfig>;
template struct RecordCodec<config::WebhookIngressConfig>;
template struct RecordCodec<config::WebhookConfig>;
template struct RecordCodec<config::EventBusConfig>;

}  // namespace agent_proto::encoding

// These definitions match the extern declarations in toml_readers.hpp; if one is removed, other
// files that use that reader have no definition to link against.
QUELMO_CONFIG_TOML_READER(agent_runtime::config::SkillsConfig);
QUELMO_CONFIG_TOML_READER(agent_runtime::config::SessionConfig);
QUELMO_CONFIG_TOML_READER(agent_runtime::config::DeclaredScheduleOverride);
QUELMO_CONFIG_TOML_READER(agent_runtime::config::ScheduleConfig);
QUELMO_CONFIG_TOML_READER(agent_runtime::config::WebhookIngressConfig);
QUELMO_CONFIG_TOML_READER(agent_runtime::config::WebhookConfig);
QUELMO_CONFIG_TOML_READER(agent_runtime::config::EventBusConfig);
