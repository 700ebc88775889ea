#pragma once

// Rows keyed by (tenant, name), the same in both backends: dynamic webhooks, schedules and
// conversation rooms are read one at a time or listed by tenant then name, deleted one at a
// time (failing when the row is missing), and updated where a missing row changes nothing.
// `select` is the family's "SELECT <columns> FROM <table> " and `decode` its row decoder. `Db`
// is a driver (`sqlite::Driver`, `postgres::Driver`); statements use "$N" placeholders. Each
// runs on the calling thread with the connection it is given.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_storage/error.hpp"

namespace agent_storage::sql {

// The row of (`tenant_id`, `name`), or none. Errors: those of `select_optional_row`.
template <typename Db, typename Record>
std::expected<std::optional<Record>, error::StorageError> get_tenant_row(
    typename Db::Connection& connection, const std::string& select, const std::string& tenant_id,
    const std::string& name, const typename Db::template Decoder<Record>& decode) {
  return Db::template select_optional_row<Record>(connection, select + "WHERE tenant_id = $1 AND name = $2",
                                                  {tenant_id, name}, decode);
}

// The rows of `tenant_id` (used even when it is the empty text), or of every tenant, ordered by
// tenant, then name. Errors: those of `select_rows`.
template <typename Db, typename Record>
std::expected<std::vector<Record>, error::StorageError> list_tenant_rows(
    typename Db::Connection& connection, const std::string& select, const std::optional<std::string>& tenant_id,
    const typename Db::template Decoder<Record>& decode) {
  if (tenant_id) {
    return Db::template select_rows<Record>(
        connection, select + "WHERE tenant_id = $1 ORDER BY tenant_id ASC, name ASC", {*tenant_id}, decode);
  }
  return Db::template select_rows<Record>(connection, select + "ORDER BY tenant_id ASC, name ASC", {}, decode);
}

// Runs `sql`, a DELETE bound to `tenant_id` and `name` in this order. Errors: NotFound
// `not_found` (details "tenant_id", "name") when it deleted no row; `query_err`.
template <typename Db>
std::expected<void, error::StorageError> delete_tenant_row(typename Db::Connection& connection, std::string_view sql,
                                                           std::string_view not_found, const std::string& tenant_id,
                                                           const std::string& name) {
  return Db::change_rows(connection, sql, {tenant_id, name},
                         error::StorageError(error::StorageErrorCode::NotFound, std::string(not_found))
                             .with_detail("tenant_id", tenant_id)
                             .with_detail("name", name));
}

}  // namespace agent_storage::sql
