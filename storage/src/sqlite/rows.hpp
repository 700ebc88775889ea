#pragma once

// Running statements and reading their rows in SQLite: every listing prepares, binds, steps and
// decodes the same way and fails whole on the first row that does not decode; a look-up by key
// reads at most one row the same way. Rows are decoded with `sql::RowReader`; values are bound
// as values.hpp says.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_storage/storage.hpp"
#include "sql/column_reads.hpp"
#include "sql/ids.hpp"
#include "sql/timestamps.hpp"
#include "sqlite/connection.hpp"

namespace agent_storage::sqlite {

// The QueryFailed error "sqlite query failed" of a driver failure, the failure as source;
// retryable unless the failure is a constraint violation (`DriverError::is_constraint_violation`).
[[nodiscard]] StorageError query_err(const DriverError& error);

// `sql` prepared with `values` bound. Errors: `query_err` of the failure.
[[nodiscard]] inline std::expected<Statement, StorageError> prepare_bound(Connection& connection, std::string_view sql,
                                                                         const std::vector<Value>& values) {
  auto statement = connection.prepare(sql);
  if (!statement) {
    return std::unexpected(query_err(statement.error()));
  }
  if (auto bound = statement->bind(values); !bound) {
    return std::unexpected(query_err(bound.error()));
  }
  return std::move(*statement);
}

// Runs `sql` with `values`, a statement that must change at least one row. Errors: `query_err`
// of a statement failure; `not_found` when it changed none.
[[nodiscard]] inline std::expected<void, StorageError> change_rows(Connection& connection, std::string_view sql,
                                                                  const std::vector<Value>& values,
                                                                  StorageError not_found) {
  auto changed = connection.execute(sql, values);
  if (!changed) {
    return std::unexpected(query_err(changed.error()));
  }
  if (*changed == 0) {
    return std::unexpected(std::move(not_found));
  }
  return {};
}

// Every row of `sql` run with `values`, each decoded by `decode`, in the order returned.
// Errors: `query_err` of a statement failure; the first decoding error unchanged.
template <typename T>
std::expected<std::vector<T>, StorageError> select_rows(Connection& connection, std::string_view sql,
                                                        const std::vector<Value>& values,
                                                        const std::function<std::expected<T, StorageError>(const Statement&)>& decode) {
  auto statement = prepare_bound(connection, sql, values);
  if (!statement) {
    return std::unexpected(std::move(statement).error());
  }
  std::vector<T> rows;
  for (;;) {
    auto row = statement->step();
    if (!row) {
      return std::unexpected(query_err(row.error()));
    }
    if (!*row) {
      return rows;
    }
    auto decoded = decode(*statement);
    if (!decoded) {
      return std::unexpected(std::move(decoded).error());
    }
    rows.push_back(std::move(*decoded));
  }
}

// The first row of `sql` run with `values`, decoded by `decode`, or none when the statement
// returns no row; any further row is not read. Errors: as `select_rows`.
template <typename T>
std::expected<std::optional<T>, StorageError> select_optional_row(
    Connection& connection, std::string_view sql, const std::vector<Value>& values,
    const std::function<std::expected<T, StorageError>(const Statement&)>& decode) {
  auto statement = prepare_bound(connection, sql, values);
  if (!statement) {
    return std::unexpected(std::move(statement).error());
  }
  auto row = statement->step();
  if (!row) {
    return std::unexpected(query_err(row.error()));
  }
  if (!*row) {
    return std::optional<T>();
  }
  auto decoded = decode(*statement);
  if (!decoded) {
    return std::unexpected(std::move(decoded).error());
  }
  return std::optional<T>(std::move(*decoded));
}

// A new record id (version-4 UUID text). Errors: QueryFailed when the random source fails.
[[nodiscard]] inline std::expected<std::string, StorageError> new_record_id() { return sql::new_record_id("sqlite"); }

}  // namespace agent_storage::sqlite
