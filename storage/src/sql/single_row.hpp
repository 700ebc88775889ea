#pragma once

// A statement that must return a row, the same in both backends: a write read back by its key,
// a count. Its absence is the driver's QueryFailed, as any other failure of the statement would
// be. `Db` is a driver (`sqlite::Driver`, `postgres::Driver`); runs on the calling thread with
// the connection it is given.

#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_storage/error.hpp"
#include "sql/column_reads.hpp"

namespace agent_storage::sql {

// The first row of `sql` run with `values`, decoded by `decode`. Errors: those of
// `select_optional_row`; QueryFailed `no_row_err` of the driver when the statement returns no
// row.
template <typename Db, typename T>
std::expected<T, error::StorageError> select_one_row(typename Db::Connection& connection, std::string_view sql,
                                                     const std::vector<typename Db::Value>& values,
                                                     const typename Db::template Decoder<T>& decode) {
  auto row = Db::template select_optional_row<T>(connection, sql, values, decode);
  if (!row) {
    return std::unexpected(std::move(row).error());
  }
  if (!*row) {
    return std::unexpected(no_row_err(Db::kName));
  }
  return std::move(**row);
}

}  // namespace agent_storage::sql
