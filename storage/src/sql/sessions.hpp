#pragma once

// Chat sessions, the same in both backends: one row of `sessions` per session holding the
// serialized tree as an opaque blob and the summary columns a listing reads instead. Sessions
// are addressed by (organisation, id): the upsert replaces only a row of the same organisation,
// and the reads and the delete match both columns, so one organisation never sees, replaces or
// removes another's session. `Db` is a driver (`sqlite::Driver`, `postgres::Driver`); each
// function runs on the calling thread with the connection it is given, and the contracts are
// those of `Storage`.

#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent_storage/sessions.hpp"
#include "sql/refusals.hpp"
#include "sql/row_reader.hpp"
#include "sql/timestamps.hpp"

namespace agent_storage::sql {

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

template <typename Db>
std::expected<sessions::SessionBlobRecord, error::StorageError> load_session_row(typename Db::Connection& connection,
                                                                                 const std::string& org_id,
                                                                                 const std::string& id) {
  auto found = Db::template select_optional_row<sessions::SessionBlobRecord>(
      connection,
      "SELECT id, org_id, active_branch, node_count, checkpoint_count, blob, created_at, updated_at FROM sessions "
      "WHERE id = $1 AND org_id = $2",
      {id, org_id}, row_to_session<sessions::SessionBlobRecord, typename Db::Row>);
  if (!found) {
    return std::unexpected(std::move(found).error());
  }
  if (!*found) {
    return std::unexpected(refusals::session_not_found(org_id, id));
  }
  return std::move(**found);
}

// Writes the session, then reads it back.
template <typename Db>
std::expected<sessions::SessionBlobRecord, error::StorageError> upsert_session_row(
    typename Db::Connection& connection, const sessions::UpsertSessionRequest& request) {
  // An existing row is replaced only when it belongs to the requesting organisation; the stored
  // `created_at` is kept. A row of another organisation makes the statement change nothing, in
  // the same statement that would have replaced it, so no concurrent write slips in between.
  auto written = Db::execute(
      connection,
      "INSERT INTO sessions (id, org_id, active_branch, node_count, checkpoint_count, blob, created_at, updated_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT(id) DO UPDATE SET active_branch = excluded.active_branch, "
      "node_count = excluded.node_count, checkpoint_count = excluded.checkpoint_count, blob = excluded.blob, "
      "updated_at = excluded.updated_at WHERE sessions.org_id = excluded.org_id",
      {request.id, request.org_id, Db::nullable(request.active_branch), request.node_count, request.checkpoint_count,
       request.blob, format_ts(request.created_at), format_ts(request.updated_at)});
  if (!written) {
    return std::unexpected(Db::query_err(written.error()));
  }
  if (*written == 0) {
    return std::unexpected(refusals::session_of_another_org(request.org_id, request.id));
  }
  return load_session_row<Db>(connection, request.org_id, request.id);
}

// The organisation's sessions without their blobs, by id.
template <typename Db>
std::expected<std::vector<sessions::SessionMetaRow>, error::StorageError> list_session_rows(
    typename Db::Connection& connection, const std::string& org_id) {
  return Db::template select_rows<sessions::SessionMetaRow>(
      connection,
      "SELECT id, org_id, active_branch, node_count, checkpoint_count, created_at, updated_at FROM sessions "
      "WHERE org_id = $1 ORDER BY id ASC",
      {org_id}, row_to_session<sessions::SessionMetaRow, typename Db::Row>);
}

template <typename Db>
std::expected<void, error::StorageError> delete_session_row(typename Db::Connection& connection,
                                                            const std::string& org_id, const std::string& id) {
  return Db::change_rows(connection, "DELETE FROM sessions WHERE id = $1 AND org_id = $2", {id, org_id},
                         refusals::session_not_found_for_delete(org_id, id));
}

}  // namespace agent_storage::sql
