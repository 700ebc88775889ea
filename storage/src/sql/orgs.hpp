#pragma once

// Organisations, the same in both backends: one row of `orgs` per organisation, exactly one of
// them marked default. Each write is one statement; removing an organisation deletes its rows
// in the organisation-owned tables through the cascading foreign keys, in the same statement.
// `Db` is a driver (`sqlite::Driver`, `postgres::Driver`); each function runs on the calling
// thread with the connection it is given, and the contracts are those of `Storage`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_proto/time/timestamp.hpp"
#include "agent_storage/orgs.hpp"
#include "sql/column_reads.hpp"
#include "sql/refusals.hpp"
#include "sql/row_reader.hpp"
#include "sql/single_row.hpp"
#include "sql/timestamps.hpp"

namespace agent_storage::sql {

// "SELECT <columns> FROM orgs ", to be continued by a condition or an order.
inline std::string select_orgs() { return "SELECT id, name, is_default, created_at FROM orgs "; }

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

// A write that takes a name another organisation holds is a Conflict naming it: a unique
// violation of the index on the name. Every other failure is the driver's query failure.
template <typename Db>
[[nodiscard]] error::StorageError org_write_err(const DriverError& failure, const std::string& name) {
  if (failure.is_duplicate_of({"idx_orgs_name"})) {
    return refusals::org_name_taken(name);
  }
  return Db::query_err(failure);
}

// The id of the organisation marked default, or none. Errors: `query_err` of a statement or
// column failure.
template <typename Db>
std::expected<std::optional<std::string>, error::StorageError> find_default_org(typename Db::Connection& connection) {
  typename Db::template Decoder<std::string> decode = [](const typename Db::Row& row) {
    return column_value(row.text("id"));
  };
  return Db::template select_optional_row<std::string>(connection, "SELECT id FROM orgs WHERE is_default = 1 LIMIT 1",
                                                       {}, decode);
}

template <typename Db>
std::expected<std::string, error::StorageError> read_default_org_id(typename Db::Connection& connection) {
  auto id = find_default_org<Db>(connection);
  if (!id) {
    return std::unexpected(std::move(id).error());
  }
  if (!*id) {
    return std::unexpected(refusals::default_org_missing());
  }
  return std::move(**id);
}

// Inserts the default organisation when no organisation is marked default. Another store of
// the same database may check and insert at the same moment (the check and the insert share
// no transaction on PostgreSQL): the unique indexes on the name and on the default flag let
// one insert in, and the other, refused by either index, finds the winner's organisation and
// succeeds. Errors: `query_err` of a statement or column failure; the refused insert's
// `query_err` (not retryable) when no organisation is marked default even then, that is when
// an organisation that is not the default holds the name "default".
template <typename Db>
std::expected<void, error::StorageError> ensure_default_org(typename Db::Connection& connection) {
  auto existing = find_default_org<Db>(connection);
  if (!existing) {
    return std::unexpected(std::move(existing).error());
  }
  if (*existing) {
    return {};
  }
  auto id = Db::new_record_id();
  if (!id) {
    return std::unexpected(std::move(id).error());
  }
  auto inserted = Db::execute(connection, "INSERT INTO orgs (id, name, is_default, created_at) VALUES ($1, $2, 1, $3)",
                              {*id, std::string("default"), now_text()});
  if (inserted) {
    return {};
  }
  if (!inserted.error().is_duplicate_of({"idx_orgs_name", "idx_orgs_single_default"})) {
    return std::unexpected(Db::query_err(inserted.error()));
  }
  auto seeded = find_default_org<Db>(connection);
  if (!seeded) {
    return std::unexpected(std::move(seeded).error());
  }
  if (*seeded) {
    return {};
  }
  return std::unexpected(Db::query_err(inserted.error()));
}

template <typename Db>
std::expected<std::int64_t, error::StorageError> count_orgs(typename Db::Connection& connection) {
  typename Db::template Decoder<std::int64_t> decode = [](const typename Db::Row& row) {
    return column_value(row.int64("n"));
  };
  return select_one_row<Db, std::int64_t>(connection, "SELECT COUNT(*) AS n FROM orgs", {}, decode);
}

template <typename Db>
std::expected<orgs::OrgRecord, error::StorageError> insert_org(typename Db::Connection& connection,
                                                               const std::string& name) {
  auto id = Db::new_record_id();
  if (!id) {
    return std::unexpected(std::move(id).error());
  }
  const auto created_at = agent_proto::time::now();
  auto inserted = Db::execute(connection, "INSERT INTO orgs (id, name, is_default, created_at) VALUES ($1, $2, 0, $3)",
                              {*id, name, format_ts(created_at)});
  if (!inserted) {
    return std::unexpected(org_write_err<Db>(inserted.error(), name));
  }
  return orgs::OrgRecord{std::move(*id), name, false, created_at};
}

// Oldest first.
template <typename Db>
std::expected<std::vector<orgs::OrgRecord>, error::StorageError> list_org_rows(typename Db::Connection& connection) {
  return Db::template select_rows<orgs::OrgRecord>(connection, select_orgs() + "ORDER BY created_at ASC", {},
                                                   row_to_org<typename Db::Row>);
}

// Renames, then reads the organisation back.
template <typename Db>
std::expected<orgs::OrgRecord, error::StorageError> rename_org_row(typename Db::Connection& connection,
                                                                   const std::string& id,
                                                                   const std::string& new_name) {
  auto updated = Db::execute(connection, "UPDATE orgs SET name = $1 WHERE id = $2", {new_name, id});
  if (!updated) {
    return std::unexpected(org_write_err<Db>(updated.error(), new_name));
  }
  if (*updated == 0) {
    return std::unexpected(refusals::org_not_found_for_rename(id));
  }
  return select_one_row<Db, orgs::OrgRecord>(connection, select_orgs() + "WHERE id = $1", {id},
                                             row_to_org<typename Db::Row>);
}

// Reads the default flag first: the default organisation is never removed.
template <typename Db>
std::expected<void, error::StorageError> delete_org_row(typename Db::Connection& connection, const std::string& id) {
  typename Db::template Decoder<bool> decode = [](const typename Db::Row& row) {
    RowReader reader(row);
    const bool is_default = reader.flag("is_default");
    return std::move(reader).finish(is_default);
  };
  auto is_default =
      Db::template select_optional_row<bool>(connection, "SELECT is_default FROM orgs WHERE id = $1", {id}, decode);
  if (!is_default) {
    return std::unexpected(std::move(is_default).error());
  }
  if (!*is_default) {
    return std::unexpected(refusals::org_not_found_for_remove(id));
  }
  if (**is_default) {
    return std::unexpected(refusals::default_org_not_removable(id));
  }
  // No operation turns an existing organisation into the default, so the check can only go
  // stale by a concurrent removal, which leaves nothing to delete.
  return Db::change_rows(connection, "DELETE FROM orgs WHERE id = $1", {id}, refusals::org_not_found_for_remove(id));
}

}  // namespace agent_storage::sql
