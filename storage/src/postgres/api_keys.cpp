// API keys in PostgreSQL: creating, listing per organisation, the prefix lookup of
// authentication, revoking, rotating and stamping the last use. The store keeps the lookup
// prefix and the hash; it never sees a plaintext key and never checks a hash. Neither the name
// nor the prefix is unique, so no write here is a Conflict.

#include <boost/asio/awaitable.hpp>

#include "postgres/pg_storage.hpp"
#include "postgres/rows.hpp"
#include "sql/record_rows.hpp"
#include "sql/refusals.hpp"

namespace agent_storage::postgres {

namespace {

using api_keys::ApiKeyRecord;
using api_keys::CreateApiKeyRequest;

constexpr std::string_view kSelectApiKey =
    "SELECT id, org_id, name, scope, key_prefix, hash, created_at, revoked_at, last_used_at FROM api_keys";

std::expected<ApiKeyRecord, StorageError> insert_api_key(Connection& connection, const CreateApiKeyRequest& request) {
  auto id = new_record_id();
  if (!id) {
    return std::unexpected(std::move(id).error());
  }
  const Timestamp created_at = agent_proto::time::now();
  auto inserted = run_statement(
      connection,
      "INSERT INTO api_keys (id, org_id, name, scope, key_prefix, hash, created_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7)",
      {*id, request.org_id, request.name, std::string(request.scope.name()), request.key_prefix, request.hash,
       sql::format_ts(created_at)});
  if (!inserted) {
    return std::unexpected(std::move(inserted).error());
  }
  return ApiKeyRecord{std::move(*id), request.org_id, request.name, request.scope, request.key_prefix,
                      request.hash,   created_at,     std::nullopt, std::nullopt};
}

std::expected<std::vector<ApiKeyRecord>, StorageError> select_api_keys(Connection& connection,
                                                                        const std::string& org_id) {
  return select_rows<ApiKeyRecord>(connection,
                                   std::string(kSelectApiKey) + " WHERE org_id = $1 ORDER BY created_at DESC", {org_id},
                                   sql::row_to_api_key<Row>);
}

std::expected<std::vector<ApiKeyRecord>, StorageError> select_active_keys_by_prefix(Connection& connection,
                                                                                     const std::string& key_prefix) {
  return select_rows<ApiKeyRecord>(connection,
                                   std::string(kSelectApiKey) + " WHERE key_prefix = $1 AND revoked_at IS NULL",
                                   {key_prefix}, sql::row_to_api_key<Row>);
}

std::expected<void, StorageError> stamp_revoked(Connection& connection, const std::string& id) {
  // The condition on `revoked_at` keeps the first revocation time: a second revocation changes
  // no row and is reported as not found.
  return change_rows(
      connection, "UPDATE api_keys SET revoked_at = $1 WHERE id = $2 AND revoked_at IS NULL", {now_text(), id},
      sql::refusals::api_key_not_revocable(id));
}

std::expected<ApiKeyRecord, StorageError> replace_key_material(Connection& connection, const std::string& id,
                                                               const std::string& key_prefix, const std::string& hash) {
  auto updated = change_rows(
      connection,
      "UPDATE api_keys SET key_prefix = $1, hash = $2, revoked_at = NULL, last_used_at = NULL WHERE id = $3",
      {key_prefix, hash, id},
      sql::refusals::api_key_to_rotate_not_found(id));
  if (!updated) {
    return std::unexpected(std::move(updated).error());
  }
  return select_one_row<ApiKeyRecord>(connection, std::string(kSelectApiKey) + " WHERE id = $1", {id},
                                      sql::row_to_api_key<Row>);
}

std::expected<void, StorageError> stamp_last_used(Connection& connection, const std::string& id) {
  return run_statement(connection, "UPDATE api_keys SET last_used_at = $1 WHERE id = $2", {now_text(), id});
}

}  // namespace

StorageResult<ApiKeyRecord> PgStorage::create_api_key(CreateApiKeyRequest request) {
  std::function<std::expected<ApiKeyRecord, StorageError>(Connection&)> body =
      [request = std::move(request)](Connection& connection) { return insert_api_key(connection, request); };
  co_return co_await run<ApiKeyRecord>(std::move(body));
}

StorageResult<std::vector<ApiKeyRecord>> PgStorage::list_api_keys(std::string org_id) {
  std::function<std::expected<std::vector<ApiKeyRecord>, StorageError>(Connection&)> body =
      [org_id = std::move(org_id)](Connection& connection) { return select_api_keys(connection, org_id); };
  co_return co_await run<std::vector<ApiKeyRecord>>(std::move(body));
}

StorageResult<std::vector<ApiKeyRecord>> PgStorage::find_api_keys_by_prefix(std::string key_prefix) {
  std::function<std::expected<std::vector<ApiKeyRecord>, StorageError>(Connection&)> body =
      [key_prefix = std::move(key_prefix)](Connection& connection) {
        return select_active_keys_by_prefix(connection, key_prefix);
      };
  co_return co_await run<std::vector<ApiKeyRecord>>(std::move(body));
}

StorageResult<void> PgStorage::revoke_api_key(std::string id) {
  std::function<std::expected<void, StorageError>(Connection&)> body = [id = std::move(id)](Connection& connection) {
    return stamp_revoked(connection, id);
  };
  co_return co_await run<void>(std::move(body));
}

StorageResult<ApiKeyRecord> PgStorage::rotate_api_key(std::string id, std::string key_prefix, std::string hash) {
  std::function<std::expected<ApiKeyRecord, StorageError>(Connection&)> body =
      [id = std::move(id), key_prefix = std::move(key_prefix), hash = std::move(hash)](Connection& connection) {
        return replace_key_material(connection, id, key_prefix, hash);
      };
  co_return co_await run<ApiKeyRecord>(std::move(body));
}

StorageResult<void> PgStorage::touch_api_key_last_used(std::string id) {
  std::function<std::expected<void, StorageError>(Connection&)> body = [id = std::move(id)](Connection& connection) {
    return stamp_last_used(connection, id);
  };
  co_return co_await run<void>(std::move(body));
}

}  // namespace agent_storage::postgres
