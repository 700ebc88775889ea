/*
 * Declares how the budget, Argon2, auth, audit and permissions sections map to their TOML keys,
 * for the shared record codec and for the TOML reader. Each Fields specialization lists a record's
 * keys against its members. Where a record also has a check, that check forwards to a function in
 * section_checks that refuses out-of-range values. The explicit RecordCodec instantiations and the
 * reader macros at the end then compile each record's codec and reader in this file, after every
 * Fields specialization above them is visible.
 */
#include "agent_runtime/config/governance_sections.hpp"

#include "agent_proto/encoding/record_impl.hpp"
#include "config/section_checks.hpp"
#include "config/toml_readers.hpp"

namespace agent_runtime::config {

// Audit and permissions storage take their default from this function, so changing it changes the
// default storage of all three sections.
std::string default_budget_storage() { return "memory"; }

std::string default_audit_storage() { return default_budget_storage(); }

std::string default_permissions_storage() { return default_budget_storage(); }

}  // namespace agent_runtime::config

namespace agent_proto::encoding {

namespace config = agent_runtime::config;

template <>
struct Fields<config::BudgetConfig> {
  static constexpr auto value = record("BudgetConfig",
      field("soft_limit_usd", &config::BudgetConfig::soft_limit_usd).defaulted(),
      field("hard_limit_usd", &config::BudgetConfig::hard_limit_usd).defaulted(),
      field("per_call_max_tokens", &config::BudgetConfig::per_call_max_tokens).defaulted(),
      field("worker_limits_usd", &config::BudgetConfig::worker_limits_usd).defaulted(),
      field("dag_limits_usd", &config::BudgetConfig::dag_limits_usd).defaulted(),
      field("storage", &config::BudgetConfig::storage).defaulted());

  // Refuses a negative or non-finite soft or hard limit, and any such amount in the worker or dag
  // maps, reporting the first one found.
  static json::Result<void> check(const config::BudgetConfig& budget) { return config::check_budget(budget); }
};

template <>
struct Fields<config::Argon2Config> {
  static constexpr auto value = record("Argon2Config",
      field("memory_kib", &config::Argon2Config::memory_kib).defaulted(),
      field("iterations", &config::Argon2Config::iterations).defaulted(),
      field("parallelism", &config::Argon2Config::parallelism).defaulted());

  // Refuses zero iterations, zero parallelism, and memory below 8 KiB per lane.
  static json::Result<void> check(const config::Argon2Config& argon2) { return config::check_argon2(argon2); }
};

template <>
struct Fields<config::AuthConfig> {
  // This record has no check of its own; the nested argon2 table has its own record and check
  // above.
  static constexpr auto value = record("AuthConfig",
      field("required", &config::AuthConfig::required).defaulted(),
      field("verify_cache_capacity", &config::AuthConfig::verify_cache_capacity).defaulted(),
      field("verify_cache_ttl_secs", &config::AuthConfig::verify_cache_ttl_secs).defaulted(),
      field("argon2", &config::AuthConfig::argon2).defaulted(),
      field("inline_credentials_allowed", &config::AuthConfig::inline_credentials_allowed).defaulted());
};

template <>
struct Fields<config::AuditConfig> {
  static constexpr auto value = record("AuditConfig",
      field("storage", &config::AuditConfig::storage).defaulted(),
      field("retention_days", &config::AuditConfig::retention_days).defaulted(),
      field("summary_max_bytes", &config::AuditConfig::summary_max_bytes).defaulted(),
      field("in_memory_capacity", &config::AuditConfig::in_memory_capacity).defaulted());

  static json::Result<void> check(const config::AuditConfig& audit) { return config::check_audit(audit); }
};

template <>
struct Fields<config::PermissionsConfig> {
  static constexpr auto value = record("PermissionsConfig",
      field("storage", &config::PermissionsConfig::storage).defaulted());
};

// Explicit instantiation compiles each codec here, where its Fields specialization is visible.
template struct RecordCodec<config::BudgetConfig>;
template struct RecordCodec<config::Argon2Config>;
template struct RecordCodec<config::AuthConfig>;
template struct RecordCodec<config::AuditConfig>;
template struct RecordCodec<config::PermissionsConfig>;

}  // namespace agent_proto::encoding

// Each macro use sets up the TOML reader for one of the records above.
QUELMO_CONFIG_TOML_READER(agent_runtime::config::BudgetConfig);
QUELMO_CONFIG_TOML_READER(agent_runtime::config::Argon2Config);
QUELMO_CONFIG_TOML_READER(agent_runtime::config::AuthConfig);
QUELMO_CONFIG_TOML_READER(agent_runtime::config::AuditConfig);
QUELMO_CONFIG_TOML_READER(agent_runtime::config::PermissionsConfig);
