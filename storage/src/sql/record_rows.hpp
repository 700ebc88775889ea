#pragma once

// The row decoders of the organisation-owned families, shared by both backends: API keys,
// model endpoints and their sealed credentials, sessions, budget ledgers, permission rules and
// audit records. Each reads every column it needs by name first and only then converts what it
// read (JSON texts, scope words, times), so the first failure decides the error: a column
// failure is the driver's QueryFailed, a JSON text that does not fit is InvariantViolation
// "JSON encode/decode failed", an unknown scope word InvariantViolation "scope column has
// unknown value" (detail "scope"), a time that is not RFC 3339 InvariantViolation "timestamp
// column is not RFC3339" (detail "value"). `Row` is SQLite's `Statement` on its current row or
// PostgreSQL's `Row`; both read columns by name with the same member names.

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>
#include <type_traits>
#include <utility>

#include "agent_auth/scope.hpp"
#include "agent_crypto/envelope.hpp"
#include "agent_storage/api_keys.hpp"
#include "agent_storage/audit_log.hpp"
#include "agent_storage/budgets.hpp"
#include "agent_storage/llm_endpoints.hpp"
#include "agent_storage/permissions.hpp"
#include "agent_storage/sessions.hpp"
#include "sql/column_reads.hpp"
#include "sql/json_columns.hpp"

namespace agent_storage::sql {

// The scope of a stored key, read with the scope parser so that the colon forms of the narrow
// administrator scopes read too. Errors: InvariantViolation "scope column has unknown value"
// (detail "scope" = the stored text).
[[nodiscard]] inline std::expected<agent_auth::scope::Scope, error::StorageError> parse_scope(const std::string& text) {
  const auto scope = agent_auth::scope::Scope::parse(text);
  if (!scope) {
    return std::unexpected(
        error::StorageError(error::StorageErrorCode::InvariantViolation, "scope column has unknown value")
            .with_detail("scope", text));
  }
  return *scope;
}

template <typename Row>
[[nodiscard]] std::expected<api_keys::ApiKeyRecord, error::StorageError> row_to_api_key(const Row& row) {
  auto id = text_column(row, "id");
  auto org_id = text_column(row, "org_id");
  auto name = text_column(row, "name");
  auto scope_text = text_column(row, "scope");
  auto key_prefix = text_column(row, "key_prefix");
  auto hash = text_column(row, "hash");
  auto created_text = text_column(row, "created_at");
  for (const auto* column : {&id, &org_id, &name, &scope_text, &key_prefix, &hash, &created_text}) {
    if (!*column) {
      return std::unexpected(column->error());
    }
  }
  auto revoked_text = optional_text_column(row, "revoked_at");
  if (!revoked_text) {
    return std::unexpected(std::move(revoked_text).error());
  }
  auto last_used_text = optional_text_column(row, "last_used_at");
  if (!last_used_text) {
    return std::unexpected(std::move(last_used_text).error());
  }
  auto scope = parse_scope(*scope_text);
  if (!scope) {
    return std::unexpected(std::move(scope).error());
  }
  auto created_at = parse_ts(*created_text);
  if (!created_at) {
    return std::unexpected(std::move(created_at).error());
  }
  auto revoked_at = parse_optional_ts(*revoked_text);
  if (!revoked_at) {
    return std::unexpected(std::move(revoked_at).error());
  }
  auto last_used_at = parse_optional_ts(*last_used_text);
  if (!last_used_at) {
    return std::unexpected(std::move(last_used_at).error());
  }
  return api_keys::ApiKeyRecord{std::move(*id),         std::move(*org_id), std::move(*name),
                                *scope,                 std::move(*key_prefix), std::move(*hash),
                                *created_at,            *revoked_at,        *last_used_at};
}

// The four sealed byte strings of an endpoint's credential, unchanged.
template <typename Row>
[[nodiscard]] std::expected<agent_crypto::envelope::Envelope, error::StorageError> row_to_envelope(const Row& row) {
  auto nonce = blob_column(row, "nonce");
  auto ciphertext = blob_column(row, "ciphertext");
  auto wrapped_dek_nonce = blob_column(row, "wrapped_dek_nonce");
  auto wrapped_dek = blob_column(row, "wrapped_dek");
  for (const auto* column : {&nonce, &ciphertext, &wrapped_dek_nonce, &wrapped_dek}) {
    if (!*column) {
      return std::unexpected(column->error());
    }
  }
  return agent_crypto::envelope::Envelope{std::move(*nonce), std::move(*ciphertext), std::move(*wrapped_dek_nonce),
                                          std::move(*wrapped_dek)};
}

template <typename Row>
[[nodiscard]] std::expected<llm_endpoints::LlmEndpointRecord, error::StorageError> row_to_llm_endpoint(const Row& row) {
  auto id = text_column(row, "id");
  auto org_id = text_column(row, "org_id");
  auto name = text_column(row, "name");
  auto provider = text_column(row, "provider");
  auto model = text_column(row, "model");
  for (const auto* column : {&id, &org_id, &name, &provider, &model}) {
    if (!*column) {
      return std::unexpected(column->error());
    }
  }
  auto envelope = row_to_envelope(row);
  if (!envelope) {
    return std::unexpected(std::move(envelope).error());
  }
  auto tags_text = text_column(row, "tags");
  auto params_text = text_column(row, "default_params");
  auto created_text = text_column(row, "created_at");
  auto updated_text = text_column(row, "updated_at");
  for (const auto* column : {&tags_text, &params_text, &created_text, &updated_text}) {
    if (!*column) {
      return std::unexpected(column->error());
    }
  }
  auto tags = decode_text_list(*tags_text);
  if (!tags) {
    return std::unexpected(std::move(tags).error());
  }
  auto default_params = decode_json(*params_text);
  if (!default_params) {
    return std::unexpected(std::move(default_params).error());
  }
  auto created_at = parse_ts(*created_text);
  if (!created_at) {
    return std::unexpected(std::move(created_at).error());
  }
  auto updated_at = parse_ts(*updated_text);
  if (!updated_at) {
    return std::unexpected(std::move(updated_at).error());
  }
  return llm_endpoints::LlmEndpointRecord{std::move(*id),       std::move(*org_id),         std::move(*name),
                                          std::move(*provider), std::move(*model),          std::move(*envelope),
                                          std::move(*tags),     std::move(*default_params), *created_at,
                                          *updated_at};
}

// A session's columns, the blob only into a `SessionBlobRecord` (a `SessionMetaRow` is read
// without it).
template <typename Record, typename Row>
[[nodiscard]] std::expected<Record, error::StorageError> row_to_session(const Row& row) {
  Record record;
  auto id = text_column(row, "id");
  auto org_id = text_column(row, "org_id");
  auto created_text = text_column(row, "created_at");
  auto updated_text = text_column(row, "updated_at");
  for (const auto* column : {&id, &org_id, &created_text, &updated_text}) {
    if (!*column) {
      return std::unexpected(column->error());
    }
  }
  auto active_branch = optional_text_column(row, "active_branch");
  if (!active_branch) {
    return std::unexpected(std::move(active_branch).error());
  }
  auto node_count = int64_column(row, "node_count");
  auto checkpoint_count = int64_column(row, "checkpoint_count");
  for (const auto* column : {&node_count, &checkpoint_count}) {
    if (!*column) {
      return std::unexpected(column->error());
    }
  }
  if constexpr (std::is_same_v<Record, sessions::SessionBlobRecord>) {
    auto blob = blob_column(row, "blob");
    if (!blob) {
      return std::unexpected(std::move(blob).error());
    }
    record.blob = std::move(*blob);
  }
  auto created_at = parse_ts(*created_text);
  if (!created_at) {
    return std::unexpected(std::move(created_at).error());
  }
  auto updated_at = parse_ts(*updated_text);
  if (!updated_at) {
    return std::unexpected(std::move(updated_at).error());
  }
  record.id = std::move(*id);
  record.org_id = std::move(*org_id);
  record.active_branch = std::move(*active_branch);
  record.node_count = *node_count;
  record.checkpoint_count = *checkpoint_count;
  record.created_at = *created_at;
  record.updated_at = *updated_at;
  return record;
}

// The five counters of a ledger row.
template <typename Row>
[[nodiscard]] std::expected<budgets::BudgetUsage, error::StorageError> row_to_usage(const Row& row) {
  budgets::BudgetUsage usage;
  const std::array<std::pair<std::string_view, std::int64_t*>, 4> counters = {{
      {"tokens_in", &usage.tokens_in},
      {"tokens_out", &usage.tokens_out},
      {"cache_read_tokens", &usage.cache_read_tokens},
      {"cache_write_tokens", &usage.cache_write_tokens},
  }};
  for (const auto& [column, target] : counters) {
    auto value = int64_column(row, column);
    if (!value) {
      return std::unexpected(std::move(value).error());
    }
    *target = *value;
  }
  auto cost = real_column(row, "cost_usd");
  if (!cost) {
    return std::unexpected(std::move(cost).error());
  }
  usage.cost_usd = *cost;
  return usage;
}

// A listed row of either scoped ledger; `scope_column` names the worker or workflow column.
template <typename Row>
[[nodiscard]] std::expected<budgets::DagBudgetRow, error::StorageError> row_to_scoped_budget(
    const Row& row, std::string_view scope_column) {
  auto org_id = text_column(row, "org_id");
  auto name = text_column(row, scope_column);
  auto updated_text = text_column(row, "updated_at");
  for (const auto* column : {&org_id, &name, &updated_text}) {
    if (!*column) {
      return std::unexpected(column->error());
    }
  }
  auto usage = row_to_usage(row);
  if (!usage) {
    return std::unexpected(std::move(usage).error());
  }
  auto updated_at = parse_ts(*updated_text);
  if (!updated_at) {
    return std::unexpected(std::move(updated_at).error());
  }
  return budgets::DagBudgetRow{std::move(*org_id), std::move(*name), *usage, *updated_at};
}

template <typename Row>
[[nodiscard]] std::expected<permissions::PermissionRuleRecord, error::StorageError> row_to_permission_rule(
    const Row& row) {
  auto org_id = text_column(row, "org_id");
  auto extension_id = text_column(row, "extension_id");
  auto fs_paths_text = text_column(row, "fs_paths");
  auto network_text = text_column(row, "network");
  auto env_vars_text = text_column(row, "env_vars");
  auto created_text = text_column(row, "created_at");
  auto updated_text = text_column(row, "updated_at");
  for (const auto* column :
       {&org_id, &extension_id, &fs_paths_text, &network_text, &env_vars_text, &created_text, &updated_text}) {
    if (!*column) {
      return std::unexpected(column->error());
    }
  }
  permissions::PermissionRuleData data;
  const std::array<std::pair<const std::string*, std::vector<std::string>*>, 3> lists = {{
      {&*fs_paths_text, &data.fs_paths},
      {&*network_text, &data.network},
      {&*env_vars_text, &data.env_vars},
  }};
  for (const auto& [text, target] : lists) {
    auto list = decode_text_list(*text);
    if (!list) {
      return std::unexpected(std::move(list).error());
    }
    *target = std::move(*list);
  }
  auto created_at = parse_ts(*created_text);
  if (!created_at) {
    return std::unexpected(std::move(created_at).error());
  }
  auto updated_at = parse_ts(*updated_text);
  if (!updated_at) {
    return std::unexpected(std::move(updated_at).error());
  }
  return permissions::PermissionRuleRecord{std::move(*org_id), std::move(*extension_id), std::move(data), *created_at,
                                           *updated_at};
}

template <typename Row>
[[nodiscard]] std::expected<audit_log::AuditLogRecord, error::StorageError> row_to_audit_log(const Row& row) {
  auto id = text_column(row, "id");
  auto org_id = text_column(row, "org_id");
  auto rpc_method = text_column(row, "rpc_method");
  auto request_summary = text_column(row, "request_summary");
  auto response_status = text_column(row, "response_status");
  auto created_text = text_column(row, "created_at");
  for (const auto* column : {&id, &org_id, &rpc_method, &request_summary, &response_status, &created_text}) {
    if (!*column) {
      return std::unexpected(column->error());
    }
  }
  auto principal_id = optional_text_column(row, "principal_id");
  if (!principal_id) {
    return std::unexpected(std::move(principal_id).error());
  }
  auto extension_handle = optional_text_column(row, "extension_handle");
  if (!extension_handle) {
    return std::unexpected(std::move(extension_handle).error());
  }
  auto latency_ms = int64_column(row, "latency_ms");
  if (!latency_ms) {
    return std::unexpected(std::move(latency_ms).error());
  }
  auto created_at = parse_ts(*created_text);
  if (!created_at) {
    return std::unexpected(std::move(created_at).error());
  }
  return audit_log::AuditLogRecord{std::move(*id),           std::move(*org_id),           std::move(*principal_id),
                                   std::move(*extension_handle), std::move(*rpc_method), std::move(*request_summary),
                                   std::move(*response_status),  *latency_ms,            *created_at};
}

}  // namespace agent_storage::sql
