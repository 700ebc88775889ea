// Chat sessions in SQLite: one row per session holding the serialized tree as an opaque blob
// and the summary columns a listing reads instead. Sessions are addressed by (organisation, id):
// the upsert replaces only a row of the same organisation, and the reads and the delete match
// both columns, so one organisation never sees, replaces or removes another's session.

#include <boost/asio/awaitable.hpp>

#include "sql/record_rows.hpp"
#include "sql/refusals.hpp"
#include "sqlite/rows.hpp"
#include "sqlite/sqlite_storage.hpp"
#include "sqlite/values.hpp"

namespace agent_storage::sqlite {

namespace {

using sessions::SessionBlobRecord;
using sessions::SessionMetaRow;
using sessions::UpsertSessionRequest;

std::expected<SessionBlobRecord, StorageError> select_session(Connection& connection, const std::string& org_id,
                                                              const std::string& id) {
  auto found = select_optional_row<SessionBlobRecord>(
      connection,
      "SELECT id, org_id, active_branch, node_count, checkpoint_count, blob, created_at, updated_at FROM sessions "
      "WHERE id = ? AND org_id = ?",
      {id, org_id}, sql::row_to_session<SessionBlobRecord, Statement>);
  if (!found) {
    return std::unexpected(std::move(found).error());
  }
  if (!*found) {
    return std::unexpected(sql::refusals::session_not_found(org_id, id));
  }
  return std::move(**found);
}

std::expected<SessionBlobRecord, StorageError> write_session(Connection& connection,
                                                             const UpsertSessionRequest& request) {
  // An existing row is replaced only when it belongs to the requesting organisation; the
  // stored `created_at` is kept. A row of another organisation makes the statement change
  // nothing, in the same statement that would have replaced it.
  auto written = connection.execute(
      "INSERT INTO sessions (id, org_id, active_branch, node_count, checkpoint_count, blob, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET active_branch = excluded.active_branch, "
      "node_count = excluded.node_count, checkpoint_count = excluded.checkpoint_count, blob = excluded.blob, "
      "updated_at = excluded.updated_at WHERE sessions.org_id = excluded.org_id",
      {request.id, request.org_id, nullable(request.active_branch), request.node_count, request.checkpoint_count,
       request.blob, sql::format_ts(request.created_at), sql::format_ts(request.updated_at)});
  if (!written) {
    return std::unexpected(query_err(written.error()));
  }
  if (*written == 0) {
    return std::unexpected(sql::refusals::session_of_another_org(request.org_id, request.id));
  }
  return select_session(connection, request.org_id, request.id);
}

std::expected<std::vector<SessionMetaRow>, StorageError> select_session_metas(Connection& connection,
                                                                               const std::string& org_id) {
  return select_rows<SessionMetaRow>(
      connection,
      "SELECT id, org_id, active_branch, node_count, checkpoint_count, created_at, updated_at FROM sessions "
      "WHERE org_id = ? ORDER BY id ASC",
      {org_id}, sql::row_to_session<SessionMetaRow, Statement>);
}

std::expected<void, StorageError> delete_session_row(Connection& connection, const std::string& org_id,
                                                     const std::string& id) {
  return change_rows(connection, "DELETE FROM sessions WHERE id = ? AND org_id = ?", {id, org_id},
                     sql::refusals::session_not_found_for_delete(org_id, id));
}

}  // namespace

StorageResult<SessionBlobRecord> SqliteStorage::upsert_session(UpsertSessionRequest request) {
  std::function<std::expected<SessionBlobRecord, StorageError>(Connection&)> body =
      [request = std::move(request)](Connection& connection) { return write_session(connection, request); };
  co_return co_await write<SessionBlobRecord>(std::move(body));
}

StorageResult<SessionBlobRecord> SqliteStorage::load_session(std::string org_id, std::string id) {
  std::function<std::expected<SessionBlobRecord, StorageError>(Connection&)> body =
      [org_id = std::move(org_id), id = std::move(id)](Connection& connection) {
        return select_session(connection, org_id, id);
      };
  co_return co_await run<SessionBlobRecord>(std::move(body));
}

StorageResult<std::vector<SessionMetaRow>> SqliteStorage::list_sessions(std::string org_id) {
  std::function<std::expected<std::vector<SessionMetaRow>, StorageError>(Connection&)> body =
      [org_id = std::move(org_id)](Connection& connection) { return select_session_metas(connection, org_id); };
  co_return co_await run<std::vector<SessionMetaRow>>(std::move(body));
}

StorageResult<void> SqliteStorage::delete_session(std::string org_id, std::string id) {
  std::function<std::expected<void, StorageError>(Connection&)> body =
      [org_id = std::move(org_id), id = std::move(id)](Connection& connection) {
        return delete_session_row(connection, org_id, id);
      };
  co_return co_await write<void>(std::move(body));
}

}  // namespace agent_storage::sqlite
