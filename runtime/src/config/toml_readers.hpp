/*
 * Pairs every configuration record with an extern explicit-instantiation declaration of its TOML
 * reader, so that including this header stops each file from compiling those readers itself. The
 * two macros share one spelling: the plain form is the instantiation definition, and putting
 * extern in front turns the same text into a declaration. A record added to the configuration
 * needs both an extern line here and a QUELMO_CONFIG_TOML_READER line in the source file that
 * declares its Fields.
 */
#pragma once

// The TOML readers of the configuration records. Each record's reader is instantiated once, in the
// source file that declares the record's fields (QUELMO_CONFIG_TOML_READER); every other file sees
// the declarations below and does not instantiate it again.

#include "agent_proto/encoding/record.hpp"
#include "agent_runtime/config/core_sections.hpp"
#include "agent_runtime/config/entries.hpp"
#include "agent_runtime/config/governance_sections.hpp"
#include "agent_sandbox/policy/sandbox_config.hpp"
#include "agent_runtime/config/subsystem_sections.hpp"
#include "config/toml_source.hpp"

// The TOML reader of `Record`, as an explicit instantiation.
#define QUELMO_CONFIG_TOML_READER(Record)                                                        \
  template agent_proto::json::Result<Record> agent_proto::encoding::RecordCodec<Record>::read< \
      agent_runtime::config::TomlIn>(agent_runtime::config::TomlIn)

// Putting extern before the whole instantiation makes it a declaration only; exactly one
// translation unit must provide the matching definition, or linking fails.
#define QUELMO_CONFIG_EXTERN_TOML_READER(Record) extern QUELMO_CONFIG_TOML_READER(Record)

// Each record listed here is defined by QUELMO_CONFIG_TOML_READER in one source file; for example,
// the subsystem records are defined at the end of subsystem_sections.cpp.
QUELMO_CONFIG_EXTERN_TOML_READER(agent_runtime::config::DagConfig);
QUELMO_CONFIG_EXTERN_TOML_READER(agent_runtime::config::TimeoutsConfig);
QUELMO_CONFIG_EXTERN_TOML_READER(agent_runtime::config::ProtoConfig);
QUELMO_CONFIG_EXTERN_TOML_READER(agent_runtime::config::StorageConfig);
QUELMO_CONFIG_EXTERN_TOML_READER(agent_runtime::config::DurabilityConfig);
QUELMO_CONFIG_EXTERN_TOML_READER(agent_runtime::config::TelemetryConfig);
QUELMO_CONFIG_EXTERN_TOML_READER(agent_runtime::config::ObservabilityConfig);
QUELMO_CONFIG_EXTERN_TOML_READER(agent_runtime::config::TlsConfig);
QUELMO_CONFIG_EXTERN_TOML_READER(agent_runtime::config::SdkConfig);
QUELMO_CONFIG_EXTERN_TOML_READER(agent_runtime::config::ConversationConfig);
QUELMO_CONFIG_EXTERN_TOML_READER(agent_runtime::config::CompactionConfig);
QUELMO_CONFIG_EXTERN_TOML_READER(agent_runtime::config::AnthropicConfig);
QUELMO_CONFIG_EXTERN_TOML_READER(agent_runtime::config::ExtensionsPolicyConfig);
QUELMO_CONFIG_EXTERN_TOML_READER(agent_runtime::config::BudgetConfig);
QUELMO_CONFIG_EXTERN_TOML_READER(agent_runtime::config::Argon2Config);
QUELMO_CONFIG_EXTERN_TOML_READER(agent_runtime::config::AuthConfig);
QUELMO_CONFIG_EXTERN_TOML_READER(agent_runtime::config::AuditConfig);
QUELMO_CONFIG_EXTERN_TOML_READER(agent_runtime::config::PermissionsConfig);
QUELMO_CONFIG_EXTERN_TOML_READER(agent_runtime::config::ProviderEntry);
QUELMO_CONFIG_EXTERN_TOML_READER(agent_runtime::config::ModelOverride);
QUELMO_CONFIG_EXTERN_TOML_READER(agent_runtime::config::OrchestratorEntry);
QUELMO_CONFIG_EXTERN_TOML_READER(agent_runtime::config::ExtensionEntry);
QUELMO_CONFIG_EXTERN_TOML_READER(agent_runtime::config::SkillsConfig);
QUELMO_CONFIG_EXTERN_TOML_READER(agent_runtime::config::SessionConfig);
QUELMO_CONFIG_EXTERN_TOML_READER(agent_runtime::config::DeclaredScheduleOverride);
QUELMO_CONFIG_EXTERN_TOML_READER(agent_runtime::config::ScheduleConfig);
QUELMO_CONFIG_EXTERN_TOML_READER(agent_runtime::config::WebhookIngressConfig);
QUELMO_CONFIG_EXTERN_TOML_READER(agent_runtime::config::WebhookConfig);
QUELMO_CONFIG_EXTERN_TOML_READER(agent_runtime::config::EventBusConfig);
// The sandbox records are declared by another library's header, yet their TOML readers are
// declared here with the runtime's own records.
QUELMO_CONFIG_EXTERN_TOML_READER(agent_sandbox::policy::SandboxLevelOverride);
QUELMO_CONFIG_EXTERN_TOML_READER(agent_sandbox::policy::SandboxConfig);
