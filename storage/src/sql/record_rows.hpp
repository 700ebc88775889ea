#pragma once

// The row decoders of the organisation-owned families, shared by both backends: organisations,
// API keys, model endpoints and their sealed credentials, sessions, budget ledgers, permission
// rules and audit records. Each reads its columns with a `RowReader` first and only then
// converts what it read (JSON texts, scope words, times), so a column failure (the driver's
// QueryFailed) wins; a JSON text that does not fit is InvariantViolation "JSON encode/decode
// failed", an unknown scope word InvariantViolation "scope column has unknown value" (detail
// "scope"), a time that is not RFC 3339 InvariantViolation "timestamp column is not RFC3339"
// (detail "value"), each naming the row by its key columns as further details. `Row` is
// SQLite's `Statement` on its current row or PostgreSQL's `Row`.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent_auth/scope.hpp"
#include "agent_crypto/envelope.hpp"
#include "agent_storage/api_keys.hpp"
#include "agent_storage/audit_log.hpp"
#include "agent_storage/budgets.hpp"
#include "agent_storage/llm_endpoints.hpp"
#include "agent_storage/orgs.hpp"
#include "agent_storage/permissions.hpp"
#include "agent_storage/sessions.hpp"
#include "sql/json_columns.hpp"
#include "sql/row_reader.hpp"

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
[[nodiscard]] std::expected<orgs::OrgRecord, error::StorageError> row_to_org(const Row& row) {
  RowReader reader(row);
  orgs::OrgRecord org;
  org.id = reader.key("id");
  org.name = reader.text("name");
  org.is_default = reader.flag("is_default");
  const std::string created_at = reader.text("created_at");
  org.created_at = reader.parse_time(created_at);
  return std::move(reader).finish(std::move(org));
}

template <typename Row>
[[nodiscard]] std::expected<api_keys::ApiKeyRecord, error::StorageError> row_to_api_key(const Row& row) {
  RowReader reader(row);
  api_keys::ApiKeyRecord key;
  key.id = reader.key("id");
  key.org_id = reader.text("org_id");
  key.name = reader.text("name");
  const std::string scope = reader.text("scope");
  key.key_prefix = reader.text("key_prefix");
  key.hash = reader.text("hash");
  const std::string created_at = reader.text("created_at");
  const auto revoked_at = reader.optional_text("revoked_at");
  const auto last_used_at = reader.optional_text("last_used_at");
  key.scope = reader.converted(parse_scope(scope), key.scope);
  key.created_at = reader.parse_time(created_at);
  key.revoked_at = reader.parse_optional_time(revoked_at);
  key.last_used_at = reader.parse_optional_time(last_used_at);
  return std::move(reader).finish(std::move(key));
}

// The four sealed byte strings of an endpoint's credential, unchanged.
template <typename Row>
[[nodiscard]] agent_crypto::envelope::Envelope read_envelope(RowReader<Row>& reader) {
  agent_crypto::envelope::Envelope envelope;
  envelope.nonce = reader.blob("nonce");
  envelope.ciphertext = reader.blob("ciphertext");
  envelope.wrapped_dek_nonce = reader.blob("wrapped_dek_nonce");
  envelope.wrapped_dek = reader.blob("wrapped_dek");
  return envelope;
}

template <typename Row>
[[nodiscard]] std::expected<agent_crypto::envelope::Envelope, error::StorageError> row_to_envelope(const Row& row) {
  RowReader reader(row);
  auto envelope = read_envelope(reader);
  return std::move(reader).finish(std::move(envelope));
}

template <typename Row>
[[nodiscard]] std::expected<llm_endpoints::LlmEndpointRecord, error::StorageError> row_to_llm_endpoint(const Row& row) {
  RowReader reader(row);
  llm_endpoints::LlmEndpointRecord endpoint;
  endpoint.id = reader.key("id");
  endpoint.org_id = reader.text("org_id");
  endpoint.name = reader.text("name");
  endpoint.provider = reader.text("provider");
  endpoint.model = reader.text("model");
  endpoint.envelope = read_envelope(reader);
  const std::string tags = reader.text("tags");
  const std::string default_params = reader.text("default_params");
  const std::string created_at = reader.text("created_at");
  const std::string updated_at = reader.text("updated_at");
  endpoint.tags = reader.converted(decode_text_list(tags));
  endpoint.default_params = reader.parse_json(default_params);
  endpoint.created_at = reader.parse_time(created_at);
  endpoint.updated_at = reader.parse_time(updated_at);
  return std::move(reader).finish(std::move(endpoint));
}

// A session's columns, the blob only into a `SessionBlobRecord` (a `SessionMetaRow` is read
// without it).
template <typename Record, typename Row>
[[nodiscard]] std::expected<Record, error::StorageError> row_to_session(const Row& row) {
  RowReader reader(row);
  Record record;
  record.id = reader.key("id");
  record.org_id = reader.text("org_id");
  record.active_branch = reader.optional_text("active_branch");
  record.node_count = reader.int64("node_count");
  record.checkpoint_count = reader.int64("checkpoint_count");
  if constexpr (std::is_same_v<Record, sessions::SessionBlobRecord>) {
    record.blob = reader.blob("blob");
  }
  const std::string created_at = reader.text("created_at");
  const std::string updated_at = reader.text("updated_at");
  record.created_at = reader.parse_time(created_at);
  record.updated_at = reader.parse_time(updated_at);
  return std::move(reader).finish(std::move(record));
}

// The five counters of a ledger row.
template <typename Row>
[[nodiscard]] budgets::BudgetUsage read_usage(RowReader<Row>& reader) {
  budgets::BudgetUsage usage;
  usage.tokens_in = reader.int64("tokens_in");
  usage.tokens_out = reader.int64("tokens_out");
  usage.cache_read_tokens = reader.int64("cache_read_tokens");
  usage.cache_write_tokens = reader.int64("cache_write_tokens");
  usage.cost_usd = reader.real("cost_usd");
  return usage;
}

template <typename Row>
[[nodiscard]] std::expected<budgets::BudgetUsage, error::StorageError> row_to_usage(const Row& row) {
  RowReader reader(row);
  auto usage = read_usage(reader);
  return std::move(reader).finish(usage);
}

// A listed row of either scoped ledger; `scope_column` names the worker or workflow column.
template <typename Row>
[[nodiscard]] std::expected<budgets::DagBudgetRow, error::StorageError> row_to_scoped_budget(
    const Row& row, std::string_view scope_column) {
  RowReader reader(row);
  budgets::DagBudgetRow ledger;
  ledger.org_id = reader.key("org_id");
  ledger.scope_name = reader.key(scope_column);
  const std::string updated_at = reader.text("updated_at");
  ledger.usage = read_usage(reader);
  ledger.updated_at = reader.parse_time(updated_at);
  return std::move(reader).finish(std::move(ledger));
}

// The JSON texts of an endpoint's tags and default parameters, as its columns hold them.
struct EndpointJsonColumns {
  std::string tags;
  std::string default_params;
};

// Errors: InvariantViolation "JSON encode/decode failed" when a text in either is not UTF-8.
[[nodiscard]] inline std::expected<EndpointJsonColumns, error::StorageError> encode_endpoint_json(
    const std::vector<std::string>& tags, const agent_proto::Json& default_params) {
  auto encoded_tags = encode_text_list(tags);
  if (!encoded_tags) {
    return std::unexpected(std::move(encoded_tags).error());
  }
  auto encoded_params = encode_json(default_params);
  if (!encoded_params) {
    return std::unexpected(std::move(encoded_params).error());
  }
  return EndpointJsonColumns{std::move(*encoded_tags), std::move(*encoded_params)};
}

// The JSON texts of a rule's three lists, as its columns hold them.
struct PermissionJsonColumns {
  std::string fs_paths;
  std::string network;
  std::string env_vars;
};

// Errors: InvariantViolation "JSON encode/decode failed" when a text of a list is not UTF-8.
[[nodiscard]] inline std::expected<PermissionJsonColumns, error::StorageError> encode_permission_lists(
    const permissions::PermissionRuleData& data) {
  PermissionJsonColumns columns;
  for (auto [list, column] : {std::pair{&data.fs_paths, &columns.fs_paths}, std::pair{&data.network, &columns.network},
                              std::pair{&data.env_vars, &columns.env_vars}}) {
    auto encoded = encode_text_list(*list);
    if (!encoded) {
      return std::unexpected(std::move(encoded).error());
    }
    *column = std::move(*encoded);
  }
  return columns;
}

template <typename Row>
[[nodiscard]] std::expected<permissions::PermissionRuleRecord, error::StorageError> row_to_permission_rule(
    const Row& row) {
  RowReader reader(row);
  permissions::PermissionRuleRecord rule;
  rule.org_id = reader.key("org_id");
  rule.extension_id = reader.key("extension_id");
  const std::string fs_paths = reader.text("fs_paths");
  const std::string network = reader.text("network");
  const std::string env_vars = reader.text("env_vars");
  const std::string created_at = reader.text("created_at");
  const std::string updated_at = reader.text("updated_at");
  rule.data.fs_paths = reader.converted(decode_text_list(fs_paths));
  rule.data.network = reader.converted(decode_text_list(network));
  rule.data.env_vars = reader.converted(decode_text_list(env_vars));
  rule.created_at = reader.parse_time(created_at);
  rule.updated_at = reader.parse_time(updated_at);
  return std::move(reader).finish(std::move(rule));
}

template <typename Row>
[[nodiscard]] std::expected<audit_log::AuditLogRecord, error::StorageError> row_to_audit_log(const Row& row) {
  RowReader reader(row);
  audit_log::AuditLogRecord entry;
  entry.id = reader.key("id");
  entry.org_id = reader.text("org_id");
  entry.principal_id = reader.optional_text("principal_id");
  entry.extension_handle = reader.optional_text("extension_handle");
  entry.rpc_method = reader.text("rpc_method");
  entry.request_summary = reader.text("request_summary");
  entry.response_status = reader.text("response_status");
  entry.latency_ms = reader.int64("latency_ms");
  const std::string created_at = reader.text("created_at");
  entry.created_at = reader.parse_time(created_at);
  return std::move(reader).finish(std::move(entry));
}

}  // namespace agent_storage::sql
