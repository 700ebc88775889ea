#pragma once

// Rows keyed by (tenant, name) in SQLite: dynamic webhooks, schedules and conversation rooms
// are read one at a time or listed by tenant then name, deleted one at a time (failing when the
// row is missing), and updated where a missing row changes nothing. `select` is the family's
// "SELECT <columns> FROM <table> " and `decode` its row decoder.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/rows.hpp"
#include "sqlite/sqlite_storage.hpp"

namespace agent_storage::sqlite {

template <typename Record>
using RowDecoder = std::function<std::expected<Record, StorageError>(const Statement&)>;

// The row of (`tenant_id`, `name`), or none. Errors: those of `select_optional_row`.
template <typename Record>
std::expected<std::optional<Record>, StorageError> get_tenant_row(Connection& connection, const std::string& select,
                                                                  const std::string& tenant_id, const std::string& name,
                                                                  const RowDecoder<Record>& decode) {
  return select_optional_row<Record>(connection, select + "WHERE tenant_id = ? AND name = ?", {tenant_id, name},
                                     decode);
}

// The rows of `tenant_id` (used even when it is the empty text), or of every tenant, ordered by
// tenant, then name. Errors: those of `select_rows`.
template <typename Record>
std::expected<std::vector<Record>, StorageError> list_tenant_rows(Connection& connection, const std::string& select,
                                                                  const std::optional<std::string>& tenant_id,
                                                                  const RowDecoder<Record>& decode) {
  if (tenant_id) {
    return select_rows<Record>(connection, select + "WHERE tenant_id = ? ORDER BY tenant_id ASC, name ASC",
                               {*tenant_id}, decode);
  }
  return select_rows<Record>(connection, select + "ORDER BY tenant_id ASC, name ASC", {}, decode);
}

// Runs `sql`, an UPDATE; a missing row changes nothing and is no error. Errors: `query_err`.
[[nodiscard]] std::expected<void, StorageError> update_tenant_row(Connection& connection, std::string_view sql,
                                                                  const std::vector<Value>& values);

// Runs `sql`, a DELETE bound to `tenant_id` and `name` in this order. Errors: NotFound
// `not_found` (details "tenant_id", "name") when it deleted no row; `query_err`.
[[nodiscard]] std::expected<void, StorageError> delete_tenant_row(Connection& connection, std::string_view sql,
                                                                  std::string_view not_found,
                                                                  const std::string& tenant_id,
                                                                  const std::string& name);

}  // namespace agent_storage::sqlite
