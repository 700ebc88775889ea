#pragma once

// Reading result rows and binding values in SQLite: every listing prepares, binds, steps and
// decodes the same way and fails whole on the first row that does not decode; optional values
// bind as NULL and read back as absent; stored times are parsed by the one timestamp reader.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/column_reads.hpp"
#include "sql/ids.hpp"
#include "sql/timestamps.hpp"
#include "sqlite/sqlite_storage.hpp"

namespace agent_storage::sqlite {

// The QueryFailed error of a statement that must return a row and returned none.
[[nodiscard]] inline StorageError no_row_err() {
  return query_err(DriverError{DriverError::Kind::database, "sqlite", 0, {}, {}, "the statement returned no row"});
}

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

// The first row of `sql` run with `values`, decoded by `decode`, which must exist. Errors: as
// `select_rows`; `no_row_err` when the statement returns no row.
template <typename T>
std::expected<T, StorageError> select_one_row(Connection& connection, std::string_view sql,
                                              const std::vector<Value>& values,
                                              const std::function<std::expected<T, StorageError>(const Statement&)>& decode) {
  auto row = select_optional_row<T>(connection, sql, values, decode);
  if (!row) {
    return std::unexpected(std::move(row).error());
  }
  if (!*row) {
    return std::unexpected(no_row_err());
  }
  return std::move(**row);
}

// A new record id (version-4 UUID text). Errors: QueryFailed when the random source fails.
[[nodiscard]] inline std::expected<std::string, StorageError> new_record_id() {
  auto id = sql::new_uuid();
  if (!id) {
    return std::unexpected(query_err(DriverError{DriverError::Kind::database, "sqlite", 0, {}, {}, id.error()}));
  }
  return std::move(*id);
}

// The bound form of an optional text or integer: NULL when absent.
[[nodiscard]] inline Value nullable_value(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(std::monostate{});
}
[[nodiscard]] inline Value nullable_value(const std::optional<std::int64_t>& number) {
  return number ? Value(*number) : Value(std::monostate{});
}

// Column reads of a decoder, shared with the other backend; a failed read is `query_err`.
using sql::int64_column;
using sql::optional_text_column;
using sql::optional_time_column;
using sql::text_column;
using sql::time_column;

}  // namespace agent_storage::sqlite
