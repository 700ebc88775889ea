#pragma once

// API keys, the same in both backends: creating, listing per organisation, the prefix lookup of
// authentication, revoking, rotating and stamping the last use. The store keeps the lookup
// prefix and the hash; it never sees a plaintext key and never checks a hash. Neither the name
// nor the prefix is unique, so no write here is a Conflict. `Db` is a driver (`sqlite::Driver`,
// `postgres::Driver`); each function runs on the calling thread with the connection it is
// given, and the contracts are those of `Storage`.

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_auth/scope.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_storage/api_keys.hpp"
#include "sql/refusals.hpp"
#include "sql/row_reader.hpp"
#include "sql/single_row.hpp"
#include "sql/timestamps.hpp"

namespace agent_storage::sql {

// "SELECT <columns> FROM api_keys ", to be continued by a condition or an order.
inline std::string select_api_keys() {
  return "SELECT id, org_id, name, scope, key_prefix, hash, created_at, revoked_at, last_used_at FROM api_keys ";
}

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

template <typename Db>
std::expected<api_keys::ApiKeyRecord, error::StorageError> insert_api_key(
    typename Db::Connection& connection, const api_keys::CreateApiKeyRequest& request) {
  auto id = Db::new_record_id();
  if (!id) {
    return std::unexpected(std::move(id).error());
  }
  const auto created_at = agent_proto::time::now();
  auto inserted = Db::run_statement(connection,
                                    "INSERT INTO api_keys (id, org_id, name, scope, key_prefix, hash, created_at) "
                                    "VALUES ($1, $2, $3, $4, $5, $6, $7)",
                                    {*id, request.org_id, request.name, std::string(request.scope.name()),
                                     request.key_prefix, request.hash, format_ts(created_at)});
  if (!inserted) {
    return std::unexpected(std::move(inserted).error());
  }
  return api_keys::ApiKeyRecord{std::move(*id), request.org_id, request.name, request.scope, request.key_prefix,
                                request.hash,   created_at,     std::nullopt, std::nullopt};
}

// Newest first, revoked keys included.
template <typename Db>
std::expected<std::vector<api_keys::ApiKeyRecord>, error::StorageError> list_api_key_rows(
    typename Db::Connection& connection, const std::string& org_id) {
  return Db::template select_rows<api_keys::ApiKeyRecord>(
      connection, select_api_keys() + "WHERE org_id = $1 ORDER BY created_at DESC", {org_id},
      row_to_api_key<typename Db::Row>);
}

// The unrevoked keys of every organisation with exactly this prefix.
template <typename Db>
std::expected<std::vector<api_keys::ApiKeyRecord>, error::StorageError> find_active_api_key_rows(
    typename Db::Connection& connection, const std::string& key_prefix) {
  return Db::template select_rows<api_keys::ApiKeyRecord>(
      connection, select_api_keys() + "WHERE key_prefix = $1 AND revoked_at IS NULL", {key_prefix},
      row_to_api_key<typename Db::Row>);
}

// The condition on `revoked_at` keeps the first revocation time: a second revocation changes no
// row and is reported as not found.
template <typename Db>
std::expected<void, error::StorageError> revoke_api_key_row(typename Db::Connection& connection,
                                                            const std::string& id) {
  return Db::change_rows(connection, "UPDATE api_keys SET revoked_at = $1 WHERE id = $2 AND revoked_at IS NULL",
                         {now_text(), id}, refusals::api_key_not_revocable(id));
}

// Replaces the key material, reactivates the key and clears its last use, then reads it back.
template <typename Db>
std::expected<api_keys::ApiKeyRecord, error::StorageError> rotate_api_key_row(typename Db::Connection& connection,
                                                                              const std::string& id,
                                                                              const std::string& key_prefix,
                                                                              const std::string& hash) {
  auto updated = Db::change_rows(
      connection,
      "UPDATE api_keys SET key_prefix = $1, hash = $2, revoked_at = NULL, last_used_at = NULL WHERE id = $3",
      {key_prefix, hash, id}, refusals::api_key_to_rotate_not_found(id));
  if (!updated) {
    return std::unexpected(std::move(updated).error());
  }
  return select_one_row<Db, api_keys::ApiKeyRecord>(connection, select_api_keys() + "WHERE id = $1", {id},
                                                    row_to_api_key<typename Db::Row>);
}

// An unknown id changes nothing and is no error.
template <typename Db>
std::expected<void, error::StorageError> touch_api_key_row(typename Db::Connection& connection, const std::string& id) {
  return Db::run_statement(connection, "UPDATE api_keys SET last_used_at = $1 WHERE id = $2", {now_text(), id});
}

}  // namespace agent_storage::sql
