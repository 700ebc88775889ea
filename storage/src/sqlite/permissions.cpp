// Permission rules in SQLite: one row per (organisation, extension) holding the three declared
// lists as JSON arrays of strings in their given order. The upsert stamps one reading of the
// clock as both times of a new rule and as the new `updated_at` of an existing one, then reads
// the rule back.

#include <boost/asio/awaitable.hpp>

#include "sql/json_columns.hpp"
#include "sql/record_rows.hpp"
#include "sql/refusals.hpp"
#include "sqlite/rows.hpp"
#include "sqlite/sqlite_storage.hpp"

namespace agent_storage::sqlite {

namespace {

using permissions::PermissionRuleData;
using permissions::PermissionRuleRecord;
using permissions::UpsertPermissionRuleRequest;

// Callers append the WHERE clause and any ordering to this text.
constexpr std::string_view kSelectPermissionRule =
    "SELECT org_id, extension_id, fs_paths, network, env_vars, created_at, updated_at FROM permission_rules";

// The upsert's conflict target is (org_id, extension_id), so at most one row matches. An empty
// optional means no rule exists.
std::expected<std::optional<PermissionRuleRecord>, StorageError> select_permission_rule(
    Connection& connection, const std::string& org_id, const std::string& extension_id) {
  return select_optional_row<PermissionRuleRecord>(
      connection, std::string(kSelectPermissionRule) + " WHERE org_id = ? AND extension_id = ?",
      {org_id, extension_id}, sql::row_to_permission_rule<Statement>);
}

// Lists that fail to encode stop the call before anything is written.
std::expected<PermissionRuleRecord, StorageError> write_permission_rule(Connection& connection,
                                                                        const UpsertPermissionRuleRequest& request) {
  auto lists = sql::encode_permission_lists(request.data);
  if (!lists) {
    return std::unexpected(std::move(lists).error());
  }
  // A new rule gets `now` as both created_at and updated_at. On conflict, only the lists and
  // updated_at are replaced, so an existing rule keeps its original created_at.
  const std::string now = now_text();
  auto written = connection.execute(
      "INSERT INTO permission_rules (org_id, extension_id, fs_paths, network, env_vars, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(org_id, extension_id) DO UPDATE SET fs_paths = excluded.fs_paths, "
      "network = excluded.network, env_vars = excluded.env_vars, updated_at = excluded.updated_at",
      {request.org_id, request.extension_id, lists->fs_paths, lists->network, lists->env_vars, now, now});
  if (!written) {
    return std::unexpected(query_err(written.error()));
  }
  // Reading back returns the kept created_at, which the request does not know.
  auto stored = select_permission_rule(connection, request.org_id, request.extension_id);
  if (!stored) {
    return std::unexpected(std::move(stored).error());
  }
  // The upsert succeeded but the row cannot be found, so this is reported as a refusal rather than
  // an empty result.
  if (!*stored) {
    return std::unexpected(sql::refusals::permission_row_missing(request.org_id, request.extension_id));
  }
  return std::move(**stored);
}

// Sorted by extension_id, so listings come back in a stable order.
std::expected<std::vector<PermissionRuleRecord>, StorageError> select_permission_rules(Connection& connection,
                                                                                        const std::string& org_id) {
  return select_rows<PermissionRuleRecord>(
      connection, std::string(kSelectPermissionRule) + " WHERE org_id = ? ORDER BY extension_id ASC", {org_id},
      sql::row_to_permission_rule<Statement>);
}

// The refusal passed in is the error returned when no rule matches the pair.
std::expected<void, StorageError> delete_permission_rule(Connection& connection, const std::string& org_id,
                                                         const std::string& extension_id) {
  return change_rows(connection, "DELETE FROM permission_rules WHERE org_id = ? AND extension_id = ?",
                     {org_id, extension_id},
                     sql::refusals::permission_rule_not_found_for_delete(org_id, extension_id));
}

}  // namespace

// Upserts and removals go through `write`, while gets and listings go through `run`.
StorageResult<PermissionRuleRecord> SqliteStorage::upsert_permission_rule(UpsertPermissionRuleRequest request) {
  std::function<std::expected<PermissionRuleRecord, StorageError>(Connection&)> body =
      [request = std::move(request)](Connection& connection) { return write_permission_rule(connection, request); };
  co_return co_await write<PermissionRuleRecord>(std::move(body));
}

StorageResult<std::optional<PermissionRuleRecord>> SqliteStorage::get_permission_rule(std::string org_id,
                                                                                      std::string extension_id) {
  std::function<std::expected<std::optional<PermissionRuleRecord>, StorageError>(Connection&)> body =
      [org_id = std::move(org_id), extension_id = std::move(extension_id)](Connection& connection) {
        return select_permission_rule(connection, org_id, extension_id);
      };
  co_return co_await run<std::optional<PermissionRuleRecord>>(std::move(body));
}

StorageResult<std::vector<PermissionRuleRecord>> SqliteStorage::list_permission_rules(std::string org_id) {
  std::function<std::expected<std::vector<PermissionRuleRecord>, StorageError>(Connection&)> body =
      [org_id = std::move(org_id)](Connection& connection) { return select_permission_rules(connection, org_id); };
  co_return co_await run<std::vector<PermissionRuleRecord>>(std::move(body));
}

StorageResult<void> SqliteStorage::remove_permission_rule(std::string org_id, std::string extension_id) {
  std::function<std::expected<void, StorageError>(Connection&)> body =
      [org_id = std::move(org_id), extension_id = std::move(extension_id)](Connection& connection) {
        return delete_permission_rule(connection, org_id, extension_id);
      };
  co_return co_await write<void>(std::move(body));
}

}  // namespace agent_storage::sqlite
