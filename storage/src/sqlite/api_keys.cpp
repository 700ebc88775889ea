// API keys in SQLite: creating, listing per organisation, the prefix lookup of authentication,
// revoking, rotating and stamping the last use. The store keeps the lookup prefix and the hash;
// it never sees a plaintext key and never checks a hash.

#include <boost/asio/awaitable.hpp>

#include "sql/record_rows.hpp"
#include "sql/refusals.hpp"
#include "sqlite/rows.hpp"
#include "sqlite/sqlite_storage.hpp"

namespace agent_storage::sqlite {

namespace {

using api_keys::ApiKeyRecord;
using api_keys::CreateApiKeyRequest;

// The column list that every read decodes with `sql::row_to_api_key`; appended clauses start with
// a space because the constant ends without one.
constexpr std::string_view kSelectApiKey =
    "SELECT id, org_id, name, scope, key_prefix, hash, created_at, revoked_at, last_used_at FROM api_keys";

// Builds the returned record from the request and the values it bound rather than reading the row
// back; if id generation fails, no statement runs.
std::expected<ApiKeyRecord, StorageError> insert_api_key(Connection& connection, const CreateApiKeyRequest& request) {
  auto id = new_record_id();
  if (!id) {
    return std::unexpected(std::move(id).error());
  }
  // One instant serves both the stored `created_at` text and the returned record.
  const Timestamp created_at = agent_proto::time::now();
  // The scope is stored as its `name()` text; `revoked_at` and `last_used_at` are left out of the
  // INSERT.
  auto inserted = connection.execute(
      "INSERT INTO api_keys (id, org_id, name, scope, key_prefix, hash, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {*id, request.org_id, request.name, std::string(request.scope.name()), request.key_prefix, request.hash,
       sql::format_ts(created_at)});
  if (!inserted) {
    return std::unexpected(query_err(inserted.error()));
  }
  // Those two fields are returned empty, as for a key that was never revoked or used.
  return ApiKeyRecord{std::move(*id), request.org_id, request.name, request.scope, request.key_prefix,
                      request.hash, created_at, std::nullopt, std::nullopt};
}

std::expected<std::vector<ApiKeyRecord>, StorageError> select_api_keys(Connection& connection,
                                                                        const std::string& org_id) {
  // Newest first by the `created_at` text, which sorts by time in the stores' timestamp format;
  // keys with equal text come in no set order.
  return select_rows<ApiKeyRecord>(connection,
                                   std::string(kSelectApiKey) + " WHERE org_id = ? ORDER BY created_at DESC", {org_id},
                                   sql::row_to_api_key<Statement>);
}

std::expected<std::vector<ApiKeyRecord>, StorageError> select_active_keys_by_prefix(Connection& connection,
                                                                                     const std::string& key_prefix) {
  // Only unrevoked keys match, and several keys may share a prefix, so the result is a list, empty
  // when nothing matches.
  return select_rows<ApiKeyRecord>(connection,
                                   std::string(kSelectApiKey) + " WHERE key_prefix = ? AND revoked_at IS NULL",
                                   {key_prefix}, sql::row_to_api_key<Statement>);
}

std::expected<void, StorageError> stamp_revoked(Connection& connection, const std::string& id) {
  // The condition on `revoked_at` keeps the first revocation time: a second revocation changes
  // no row and is reported as not found.
  return change_rows(connection, "UPDATE api_keys SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL",
                     {now_text(), id},
                     sql::refusals::api_key_not_revocable(id));
}

// Rotation also clears `revoked_at` and `last_used_at`, so a revoked key becomes active again with
// new material; an unknown id fails with the rotate refusal before any read.
std::expected<ApiKeyRecord, StorageError> replace_key_material(Connection& connection, const std::string& id,
                                                               const std::string& key_prefix, const std::string& hash) {
  auto updated = change_rows(
      connection, "UPDATE api_keys SET key_prefix = ?, hash = ?, revoked_at = NULL, last_used_at = NULL WHERE id = ?",
      {key_prefix, hash, id},
      sql::refusals::api_key_to_rotate_not_found(id));
  if (!updated) {
    return std::unexpected(std::move(updated).error());
  }
  // Read back by id because the returned record needs the stored columns the update left alone,
  // such as `name`, `scope` and `created_at`.
  return select_one_row<ApiKeyRecord>(connection, std::string(kSelectApiKey) + " WHERE id = ?", {id},
                                      sql::row_to_api_key<Statement>);
}

std::expected<void, StorageError> stamp_last_used(Connection& connection, const std::string& id) {
  // Unlike revoking, an unknown id is not an error: the count of changed rows is not checked, so
  // the call succeeds having changed nothing.
  auto updated = connection.execute("UPDATE api_keys SET last_used_at = ? WHERE id = ?", {now_text(), id});
  if (!updated) {
    return std::unexpected(query_err(updated.error()));
  }
  return {};
}

}  // namespace

// Each public method moves its arguments into a `std::function` body that calls its helper on the
// connection; changes go through `write` and reads through `run`.
StorageResult<ApiKeyRecord> SqliteStorage::create_api_key(CreateApiKeyRequest request) {
  std::function<std::expected<ApiKeyRecord, StorageError>(Connection&)> body =
      [request = std::move(request)](Connection& connection) { return insert_api_key(connection, request); };
  co_return co_await write<ApiKeyRecord>(std::move(body));
}

StorageResult<std::vector<ApiKeyRecord>> SqliteStorage::list_api_keys(std::string org_id) {
  std::function<std::expected<std::vector<ApiKeyRecord>, StorageError>(Connection&)> body =
      [org_id = std::move(org_id)](Connection& connection) { return select_api_keys(connection, org_id); };
  co_return co_await run<std::vector<ApiKeyRecord>>(std::move(body));
}

StorageResult<std::vector<ApiKeyRecord>> SqliteStorage::find_api_keys_by_prefix(std::string key_prefix) {
  std::function<std::expected<std::vector<ApiKeyRecord>, StorageError>(Connection&)> body =
      [key_prefix = std::move(key_prefix)](Connection& connection) {
        return select_active_keys_by_prefix(connection, key_prefix);
      };
  co_return co_await run<std::vector<ApiKeyRecord>>(std::move(body));
}

StorageResult<void> SqliteStorage::revoke_api_key(std::string id) {
  std::function<std::expected<void, StorageError>(Connection&)> body = [id = std::move(id)](Connection& connection) {
    return stamp_revoked(connection, id);
  };
  co_return co_await write<void>(std::move(body));
}

StorageResult<ApiKeyRecord> SqliteStorage::rotate_api_key(std::string id, std::string key_prefix, std::string hash) {
  std::function<std::expected<ApiKeyRecord, StorageError>(Connection&)> body =
      [id = std::move(id), key_prefix = std::move(key_prefix), hash = std::move(hash)](Connection& connection) {
        return replace_key_material(connection, id, key_prefix, hash);
      };
  co_return co_await write<ApiKeyRecord>(std::move(body));
}

StorageResult<void> SqliteStorage::touch_api_key_last_used(std::string id) {
  std::function<std::expected<void, StorageError>(Connection&)> body = [id = std::move(id)](Connection& connection) {
    return stamp_last_used(connection, id);
  };
  co_return co_await write<void>(std::move(body));
}

}  // namespace agent_storage::sqlite
