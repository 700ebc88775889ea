// Organisations in SQLite: the default organisation's id, counting, creating, listing, renaming
// and removing. Each operation writes with one statement; removing an organisation deletes its
// rows in the organisation-owned tables through the cascading foreign keys.

#include <boost/asio/awaitable.hpp>

#include "sql/record_rows.hpp"
#include "sql/refusals.hpp"
#include "sqlite/rows.hpp"
#include "sqlite/sqlite_storage.hpp"

namespace agent_storage::sqlite {

namespace {

using orgs::OrgRecord;

// Callers append their own WHERE or ORDER BY clause, so the text ends at the table name. The
// column names are the ones `row_to_org` reads.
constexpr std::string_view kSelectOrg = "SELECT id, name, is_default, created_at FROM orgs";

// A write that takes a name another organisation holds is a Conflict naming it; the database's
// unique-constraint code tells it apart from every other failure.
StorageError map_org_insert_err(const DriverError& error, const std::string& name) {
  // Every unique violation on an insert or rename is reported as the name being taken, and the
  // name tried goes into the refusal.
  if (error.is_unique_violation()) {
    return sql::refusals::org_name_taken(name);
  }
  // Any other driver failure becomes a plain query failure.
  return query_err(error);
}

// The outer expected carries a query failure. An empty inner optional means no row is flagged as
// the default, and that is turned into a refusal rather than handed back as an empty id.
std::expected<std::string, StorageError> read_default_org_id(Connection& connection) {
  auto id = find_default_org(connection);
  if (!id) {
    return std::unexpected(std::move(id).error());
  }
  if (!*id) {
    return std::unexpected(sql::refusals::default_org_missing());
  }
  return std::move(**id);
}

// COUNT(*) is aliased to `n` because the decoder reads columns by name.
std::expected<std::int64_t, StorageError> count_orgs(Connection& connection) {
  std::function<std::expected<std::int64_t, StorageError>(const Statement&)> decode = [](const Statement& row) {
    return sql::column_value(row.int64("n"));
  };
  return select_one_row<std::int64_t>(connection, "SELECT COUNT(*) AS n FROM orgs", {}, decode);
}

// If a new id cannot be made, the function returns before anything is written. One reading of the
// clock is both stored and returned, so the returned record matches the row without reading it
// back. A new organisation is always inserted with is_default 0.
std::expected<OrgRecord, StorageError> insert_org(Connection& connection, const std::string& name) {
  auto id = new_record_id();
  if (!id) {
    return std::unexpected(std::move(id).error());
  }
  const Timestamp created_at = agent_proto::time::now();
  auto inserted = connection.execute("INSERT INTO orgs (id, name, is_default, created_at) VALUES (?, ?, 0, ?)",
                                     {*id, name, sql::format_ts(created_at)});
  if (!inserted) {
    return std::unexpected(map_org_insert_err(inserted.error(), name));
  }
  return OrgRecord{std::move(*id), name, false, created_at};
}

// Oldest first. Rows created at the same instant come back in no defined order.
std::expected<std::vector<OrgRecord>, StorageError> select_orgs(Connection& connection) {
  return select_rows<OrgRecord>(connection, std::string(kSelectOrg) + " ORDER BY created_at ASC", {},
                                sql::row_to_org<Statement>);
}

// A name already held by another organisation fails on the unique constraint and becomes a
// Conflict through `map_org_insert_err`.
std::expected<OrgRecord, StorageError> update_org_name(Connection& connection, const std::string& id,
                                                       const std::string& new_name) {
  auto updated = connection.execute("UPDATE orgs SET name = ? WHERE id = ?", {new_name, id});
  if (!updated) {
    return std::unexpected(map_org_insert_err(updated.error(), new_name));
  }
  // No changed row means no organisation has this id.
  if (*updated == 0) {
    return std::unexpected(sql::refusals::org_not_found_for_rename(id));
  }
  // The row is read back so that the returned record carries the stored flag and creation time.
  return select_one_row<OrgRecord>(connection, std::string(kSelectOrg) + " WHERE id = ?", {id},
                                   sql::row_to_org<Statement>);
}

// Three outcomes before the delete. No row gives not-found, is_default other than 0 gives the
// not-removable refusal, and only is_default 0 goes on to the delete. For example, a stored
// is_default of 1 is refused and nothing is deleted.
std::expected<void, StorageError> delete_org(Connection& connection, const std::string& id) {
  std::function<std::expected<std::int64_t, StorageError>(const Statement&)> decode = [](const Statement& row) {
    return sql::column_value(row.int64("is_default"));
  };
  auto is_default = select_optional_row<std::int64_t>(connection, "SELECT is_default FROM orgs WHERE id = ?", {id},
                                                      decode);
  if (!is_default) {
    return std::unexpected(std::move(is_default).error());
  }
  if (!*is_default) {
    return std::unexpected(sql::refusals::org_not_found_for_remove(id));
  }
  if (**is_default != 0) {
    return std::unexpected(sql::refusals::default_org_not_removable(id));
  }
  // A concurrent removal between the look-up and the delete leaves nothing to delete.
  return change_rows(connection, "DELETE FROM orgs WHERE id = ?", {id}, sql::refusals::org_not_found_for_remove(id));
}

}  // namespace

StorageResult<std::string> SqliteStorage::default_org_id() {
  co_return co_await run<std::string>(read_default_org_id);
}

StorageResult<std::int64_t> SqliteStorage::org_count() { co_return co_await run<std::int64_t>(count_orgs); }

// The name is moved into the lambda so the body owns it when `write` runs it later. `write` is for
// writes, while the read-only operations go through `run`.
StorageResult<OrgRecord> SqliteStorage::create_org(std::string name) {
  std::function<std::expected<OrgRecord, StorageError>(Connection&)> body =
      [name = std::move(name)](Connection& connection) { return insert_org(connection, name); };
  co_return co_await write<OrgRecord>(std::move(body));
}

StorageResult<std::vector<OrgRecord>> SqliteStorage::list_orgs() {
  co_return co_await run<std::vector<OrgRecord>>(select_orgs);
}

StorageResult<OrgRecord> SqliteStorage::rename_org(std::string id, std::string new_name) {
  std::function<std::expected<OrgRecord, StorageError>(Connection&)> body =
      [id = std::move(id), new_name = std::move(new_name)](Connection& connection) {
        return update_org_name(connection, id, new_name);
      };
  co_return co_await write<OrgRecord>(std::move(body));
}

StorageResult<void> SqliteStorage::remove_org(std::string id) {
  std::function<std::expected<void, StorageError>(Connection&)> body = [id = std::move(id)](Connection& connection) {
    return delete_org(connection, id);
  };
  co_return co_await write<void>(std::move(body));
}

}  // namespace agent_storage::sqlite
