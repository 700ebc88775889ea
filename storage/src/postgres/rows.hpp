#pragma once

// Running statements and reading their rows in PostgreSQL: every listing runs, fetches all rows
// and decodes them in the order returned, failing whole on the first row that does not decode;
// optional values bind as NULL; statements that must change a row report the operation's own
// NotFound when they change none. Every driver failure is `query_err`.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "postgres/connection.hpp"
#include "sql/column_reads.hpp"
#include "sql/ids.hpp"
#include "sql/timestamps.hpp"

namespace agent_storage::postgres {

using error::StorageError;
using error::StorageErrorCode;

// QueryFailed "postgres query failed" of a driver failure, the failure as source; retryable
// unless the failure is a constraint violation (`DriverError::is_constraint_violation`).
[[nodiscard]] StorageError query_err(const DriverError& error);

// A new record id (version-4 UUID text). Errors: QueryFailed when the random source fails.
[[nodiscard]] inline std::expected<std::string, StorageError> new_record_id() { return sql::new_record_id("postgres"); }

using sql::now_text;

// The bound form of an optional text, integer or double: NULL when absent.
template <typename T>
[[nodiscard]] Value nullable(const std::optional<T>& value) {
  return value ? Value(*value) : Value(std::monostate{});
}

// Runs `sql` with `values`, a statement that must change at least one row. Errors: `query_err`
// of a statement failure; `not_found` when it changed none.
[[nodiscard]] std::expected<void, StorageError> change_rows(Connection& connection, std::string_view sql,
                                                            const std::vector<Value>& values, StorageError not_found);

// Runs `sql` with `values`, a statement whose changed-row count does not matter. Errors:
// `query_err` of a statement failure.
[[nodiscard]] std::expected<void, StorageError> run_statement(Connection& connection, std::string_view sql,
                                                              const std::vector<Value>& values);

template <typename T>
using RowDecoder = std::function<std::expected<T, StorageError>(const Row&)>;

// Every row of `sql` run with `values`, each decoded by `decode`, in the order returned.
// Errors: `query_err` of a statement failure; the first decoding error unchanged.
template <typename T>
std::expected<std::vector<T>, StorageError> select_rows(Connection& connection, std::string_view sql,
                                                        const std::vector<Value>& values, const RowDecoder<T>& decode) {
  auto result = connection.query(sql, values);
  if (!result) {
    return std::unexpected(query_err(result.error()));
  }
  std::vector<T> rows;
  rows.reserve(static_cast<std::size_t>(result->rows()));
  for (int i = 0; i < result->rows(); ++i) {
    auto decoded = decode(result->row(i));
    if (!decoded) {
      return std::unexpected(std::move(decoded).error());
    }
    rows.push_back(std::move(*decoded));
  }
  return rows;
}

// The first row of `sql` run with `values`, decoded by `decode`, or none when the statement
// returns no row; any further row is not decoded. Errors: as `select_rows`.
template <typename T>
std::expected<std::optional<T>, StorageError> select_optional_row(Connection& connection, std::string_view sql,
                                                                  const std::vector<Value>& values,
                                                                  const RowDecoder<T>& decode) {
  auto result = connection.query(sql, values);
  if (!result) {
    return std::unexpected(query_err(result.error()));
  }
  if (result->rows() == 0) {
    return std::optional<T>();
  }
  auto decoded = decode(result->row(0));
  if (!decoded) {
    return std::unexpected(std::move(decoded).error());
  }
  return std::optional<T>(std::move(*decoded));
}

// Runs `body` inside one transaction on `connection`: commits when it succeeds, rolls back
// when it fails (its error is returned). Errors: `query_err` of BEGIN or COMMIT; `body`'s.
template <typename T>
std::expected<T, StorageError> in_transaction(Connection& connection,
                                              const std::function<std::expected<T, StorageError>()>& body) {
  auto transaction = Transaction::begin(connection);
  if (!transaction) {
    return std::unexpected(query_err(transaction.error()));
  }
  auto result = body();
  if (!result) {
    return result;
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(query_err(committed.error()));
  }
  return result;
}

}  // namespace agent_storage::postgres
