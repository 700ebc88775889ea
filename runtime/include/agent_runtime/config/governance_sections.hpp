#pragma once

// The governance sections of the runtime configuration: budgets ([budget]), API-key
// authentication with its argon2id cost ([auth], [auth.argon2]), the audit log ([audit]) and the
// permission rules ([permissions]).
//
// The member initialisers are the defaults. Besides their types, reading enforces what the
// components need to work: amounts of money are finite and not negative, the argon2id cost is one
// that argon2id accepts, and the in-memory audit ring holds between 1 and kMaxQueueLength
// records. A `storage` text is kept as written; only "db" selects a database store.

#include <cstdint>
#include <map>
#include <string>

#include "agent_proto/encoding/record.hpp"

namespace agent_runtime::config {

// "memory": the `storage` of [budget], [audit] and [permissions] when the file leaves it out.
std::string default_budget_storage();
std::string default_audit_storage();
std::string default_permissions_storage();

// [budget]: US-dollar limits of the budget tracker. Every amount is finite and 0 or more.
struct BudgetConfig {
  double soft_limit_usd = 20.0;
  double hard_limit_usd = 120.0;
  // Bound of the estimated tokens of one model call; 0 means no bound.
  std::uint64_t per_call_max_tokens = 0;
  // Cap per worker name and per DAG id, names kept as written.
  std::map<std::string, double> worker_limits_usd;
  std::map<std::string, double> dag_limits_usd;
  std::string storage = default_budget_storage();

  friend bool operator==(const BudgetConfig&, const BudgetConfig&) = default;
};

// [auth.argon2]: the cost of hashing API keys. `iterations` and `parallelism` are at least 1 and
// `memory_kib` is at least 8 × `parallelism`.
struct Argon2Config {
  std::uint32_t memory_kib = 19456;
  std::uint32_t iterations = 2;
  std::uint32_t parallelism = 1;

  friend bool operator==(const Argon2Config&, const Argon2Config&) = default;
};

// [auth]
struct AuthConfig {
  // Whether a connection must present an API key when it registers.
  bool required = false;
  std::uint64_t verify_cache_capacity = 1024;
  std::uint64_t verify_cache_ttl_secs = 60;
  Argon2Config argon2;
  // Whether a model request may carry its own provider credentials.
  bool inline_credentials_allowed = true;

  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};

// [audit]
struct AuditConfig {
  std::string storage = default_audit_storage();
  // Age in days beyond which the pruner deletes records; 0 keeps them.
  std::uint32_t retention_days = 30;
  std::uint64_t summary_max_bytes = 4096;
  // Records the in-memory store keeps: 1 to kMaxQueueLength.
  std::uint64_t in_memory_capacity = 4096;

  friend bool operator==(const AuditConfig&, const AuditConfig&) = default;
};

// [permissions]
struct PermissionsConfig {
  std::string storage = default_permissions_storage();

  friend bool operator==(const PermissionsConfig&, const PermissionsConfig&) = default;
};

}  // namespace agent_runtime::config

namespace agent_proto::encoding {

template <>
struct Codec<agent_runtime::config::BudgetConfig> : RecordCodec<agent_runtime::config::BudgetConfig> {};
template <>
struct Codec<agent_runtime::config::Argon2Config> : RecordCodec<agent_runtime::config::Argon2Config> {};
template <>
struct Codec<agent_runtime::config::AuthConfig> : RecordCodec<agent_runtime::config::AuthConfig> {};
template <>
struct Codec<agent_runtime::config::AuditConfig> : RecordCodec<agent_runtime::config::AuditConfig> {};
template <>
struct Codec<agent_runtime::config::PermissionsConfig> : RecordCodec<agent_runtime::config::PermissionsConfig> {};

extern template struct RecordCodec<agent_runtime::config::BudgetConfig>;
extern template struct RecordCodec<agent_runtime::config::Argon2Config>;
extern template struct RecordCodec<agent_runtime::config::AuthConfig>;
extern template struct RecordCodec<agent_runtime::config::AuditConfig>;
extern template struct RecordCodec<agent_runtime::config::PermissionsConfig>;

}  // namespace agent_proto::encoding
