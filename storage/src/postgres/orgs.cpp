// Organisations in PostgreSQL: the default organisation's id, counting, creating, listing,
// renaming and removing. Each write is one statement; removing an organisation deletes its rows
// in the organisation-owned tables through the cascading foreign keys, in the same statement.

#include <boost/asio/awaitable.hpp>

#include "postgres/pg_storage.hpp"
#include "postgres/rows.hpp"
#include "sql/record_rows.hpp"
#include "sql/refusals.hpp"

namespace agent_storage::postgres {

namespace {

using orgs::OrgRecord;

// Column list shared by the listing and by the read-back after a rename; sql::row_to_org decodes
// rows of this shape, so the two must change together.
constexpr std::string_view kSelectOrg = "SELECT id, name, is_default, created_at FROM orgs";

// A write that takes a name another organisation holds is a Conflict naming it: the unique
// violation (SQLSTATE 23505) of the index on the name. Every other failure is a query failure.
StorageError map_org_insert_err(const DriverError& error, const std::string& name) {
  // The index name must match the one kInit creates; a duplicate on any other index, or any other
  // error, falls through to query_err.
  if (error.is_duplicate_of({"idx_orgs_name"})) {
    return sql::refusals::org_name_taken(name);
  }
  return query_err(error);
}

// Two kinds of failure: a query error passes through unchanged, and a successful query that finds
// no default row becomes the default_org_missing refusal.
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

std::expected<std::int64_t, StorageError> count_orgs(Connection& connection) {
  // PostgreSQL names an unaliased COUNT(*) column "count", which is the name the decoder reads.
  RowDecoder<std::int64_t> decode = [](const Row& row) { return sql::column_value(row.int64("count")); };
  return select_one_row<std::int64_t>(connection, "SELECT COUNT(*) FROM orgs", {}, decode);
}

std::expected<OrgRecord, StorageError> insert_org(Connection& connection, const std::string& name) {
  // The id is made before the insert, so if it cannot be made nothing is written.
  auto id = new_record_id();
  if (!id) {
    return std::unexpected(std::move(id).error());
  }
  const Timestamp created_at = agent_proto::time::now();
  // is_default is always 0 here, so a created organisation never becomes the default and never
  // clashes with the single-default index.
  auto inserted = connection.execute("INSERT INTO orgs (id, name, is_default, created_at) VALUES ($1, $2, 0, $3)",
                                     {*id, name, sql::format_ts(created_at)});
  if (!inserted) {
    return std::unexpected(map_org_insert_err(inserted.error(), name));
  }
  // The record is built from the values just written, without reading the row back.
  return OrgRecord{std::move(*id), name, false, created_at};
}

std::expected<std::vector<OrgRecord>, StorageError> select_orgs(Connection& connection) {
  // Rows with the same created_at text have no defined order among themselves.
  return select_rows<OrgRecord>(connection, std::string(kSelectOrg) + " ORDER BY created_at ASC", {},
                                sql::row_to_org<Row>);
}

std::expected<OrgRecord, StorageError> update_org_name(Connection& connection, const std::string& id,
                                                       const std::string& new_name) {
  auto updated = connection.execute("UPDATE orgs SET name = $1 WHERE id = $2", {new_name, id});
  if (!updated) {
    return std::unexpected(map_org_insert_err(updated.error(), new_name));
  }
  // PostgreSQL counts matched rows, so renaming to the current name returns 1 and succeeds, while
  // 0 means no organisation has that id.
  if (*updated == 0) {
    return std::unexpected(sql::refusals::org_not_found_for_rename(id));
  }
  // The read-back is a second statement outside any transaction.
  return select_one_row<OrgRecord>(connection, std::string(kSelectOrg) + " WHERE id = $1", {id},
                                   sql::row_to_org<Row>);
}

// Example: an unknown id gives not-found, the default organisation gives not-removable, and any
// other id reaches the DELETE.
std::expected<void, StorageError> delete_org(Connection& connection, const std::string& id) {
  RowDecoder<std::int32_t> decode = [](const Row& row) { return sql::column_value(row.int32("is_default")); };
  auto is_default =
      select_optional_row<std::int32_t>(connection, "SELECT is_default FROM orgs WHERE id = $1", {id}, decode);
  if (!is_default) {
    return std::unexpected(std::move(is_default).error());
  }
  if (!*is_default) {
    return std::unexpected(sql::refusals::org_not_found_for_remove(id));
  }
  if (**is_default != 0) {
    return std::unexpected(sql::refusals::default_org_not_removable(id));
  }
  // No operation turns an existing organisation into the default, so the check can only go
  // stale by a concurrent removal, which leaves nothing to delete.
  return change_rows(connection, "DELETE FROM orgs WHERE id = $1", {id}, sql::refusals::org_not_found_for_remove(id));
}

}  // namespace

std::expected<std::optional<std::string>, StorageError> find_default_org(Connection& connection) {
  RowDecoder<std::string> decode = [](const Row& row) { return sql::column_value(row.text("id")); };
  // The partial unique index already allows at most one default row, so LIMIT 1 only bounds the
  // read. No default row yields an empty optional, not an error.
  return select_optional_row<std::string>(connection, "SELECT id FROM orgs WHERE is_default = 1 LIMIT 1", {}, decode);
}

// Each public method hands a helper that takes a Connection to run<T> and awaits its result.
StorageResult<std::string> PgStorage::default_org_id() { co_return co_await run<std::string>(read_default_org_id); }

StorageResult<std::int64_t> PgStorage::org_count() { co_return co_await run<std::int64_t>(count_orgs); }

StorageResult<OrgRecord> PgStorage::create_org(std::string name) {
  // The arguments are moved into the closure, so the body holds its own strings rather than
  // referring to the parameters.
  std::function<std::expected<OrgRecord, StorageError>(Connection&)> body =
      [name = std::move(name)](Connection& connection) { return insert_org(connection, name); };
  co_return co_await run<OrgRecord>(std::move(body));
}

StorageResult<std::vector<OrgRecord>> PgStorage::list_orgs() {
  co_return co_await run<std::vector<OrgRecord>>(select_orgs);
}

StorageResult<OrgRecord> PgStorage::rename_org(std::string id, std::string new_name) {
  std::function<std::expected<OrgRecord, StorageError>(Connection&)> body =
      [id = std::move(id), new_name = std::move(new_name)](Connection& connection) {
        return update_org_name(connection, id, new_name);
      };
  co_return co_await run<OrgRecord>(std::move(body));
}

StorageResult<void> PgStorage::remove_org(std::string id) {
  std::function<std::expected<void, StorageError>(Connection&)> body = [id = std::move(id)](Connection& connection) {
    return delete_org(connection, id);
  };
  co_return co_await run<void>(std::move(body));
}

}  // namespace agent_storage::postgres
