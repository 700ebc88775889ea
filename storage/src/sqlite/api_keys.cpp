// API keys in SQLite: the insert and the organisation listing that the start-up gate and the
// administrator commands use.

#include <boost/asio/awaitable.hpp>

#include "sql/ids.hpp"
#include "sql/timestamps.hpp"
#include "sqlite/rows.hpp"
#include "sqlite/sqlite_storage.hpp"

namespace agent_storage::sqlite {

namespace {

using api_keys::ApiKeyRecord;
using api_keys::CreateApiKeyRequest;

constexpr std::string_view kColumns =
    "id, org_id, name, scope, key_prefix, hash, created_at, revoked_at, last_used_at";

std::expected<std::optional<Timestamp>, StorageError> optional_time(const Statement& row, std::string_view column) {
  auto text = row.optional_text(column);
  if (!text) {
    return std::unexpected(query_err(text.error()));
  }
  if (!*text) {
    return std::optional<Timestamp>();
  }
  auto parsed = sql::parse_ts(**text);
  if (!parsed) {
    return std::unexpected(std::move(parsed).error());
  }
  return std::optional<Timestamp>(*parsed);
}

std::expected<ApiKeyRecord, StorageError> row_to_api_key(const Statement& row) {
  auto id = row.text("id");
  auto org_id = row.text("org_id");
  auto name = row.text("name");
  auto scope_text = row.text("scope");
  auto key_prefix = row.text("key_prefix");
  auto hash = row.text("hash");
  auto created_text = row.text("created_at");
  for (const auto* column : {&id, &org_id, &name, &scope_text, &key_prefix, &hash, &created_text}) {
    if (!*column) {
      return std::unexpected(query_err(column->error()));
    }
  }
  const auto scope = agent_auth::scope::Scope::parse(*scope_text);
  if (!scope) {
    return std::unexpected(StorageError(StorageErrorCode::InvariantViolation, "scope column has unknown value")
                               .with_detail("scope", *scope_text));
  }
  auto created_at = sql::parse_ts(*created_text);
  if (!created_at) {
    return std::unexpected(std::move(created_at).error());
  }
  auto revoked_at = optional_time(row, "revoked_at");
  if (!revoked_at) {
    return std::unexpected(std::move(revoked_at).error());
  }
  auto last_used_at = optional_time(row, "last_used_at");
  if (!last_used_at) {
    return std::unexpected(std::move(last_used_at).error());
  }
  return ApiKeyRecord{std::move(*id), std::move(*org_id), std::move(*name), *scope, std::move(*key_prefix),
                      std::move(*hash), *created_at, *revoked_at, *last_used_at};
}

std::expected<ApiKeyRecord, StorageError> insert_api_key(Connection& connection, const CreateApiKeyRequest& request) {
  auto id = sql::new_uuid();
  if (!id) {
    return std::unexpected(query_err(DriverError{DriverError::Kind::database, "sqlite", 0, {}, {}, id.error()}));
  }
  const Timestamp created_at = agent_proto::time::now();
  auto inserted = connection.execute(
      "INSERT INTO api_keys (id, org_id, name, scope, key_prefix, hash, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {*id, request.org_id, request.name, std::string(request.scope.name()), request.key_prefix, request.hash,
       sql::format_ts(created_at)});
  if (!inserted) {
    return std::unexpected(query_err(inserted.error()));
  }
  return ApiKeyRecord{std::move(*id), request.org_id, request.name, request.scope, request.key_prefix,
                      request.hash, created_at, std::nullopt, std::nullopt};
}

std::expected<std::vector<ApiKeyRecord>, StorageError> select_api_keys(Connection& connection,
                                                                        const std::string& org_id) {
  return select_rows<ApiKeyRecord>(
      connection,
      std::string("SELECT ") + std::string(kColumns) + " FROM api_keys WHERE org_id = ? ORDER BY created_at DESC",
      {org_id}, row_to_api_key);
}

}  // namespace

StorageResult<ApiKeyRecord> SqliteStorage::create_api_key(CreateApiKeyRequest request) {
  std::function<std::expected<ApiKeyRecord, StorageError>(Connection&)> body =
      [request = std::move(request)](Connection& connection) { return insert_api_key(connection, request); };
  co_return co_await run<ApiKeyRecord>(std::move(body));
}

StorageResult<std::vector<ApiKeyRecord>> SqliteStorage::list_api_keys(std::string org_id) {
  std::function<std::expected<std::vector<ApiKeyRecord>, StorageError>(Connection&)> body =
      [org_id = std::move(org_id)](Connection& connection) { return select_api_keys(connection, org_id); };
  co_return co_await run<std::vector<ApiKeyRecord>>(std::move(body));
}

}  // namespace agent_storage::sqlite
