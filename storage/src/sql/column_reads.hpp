#pragma once

// Column reads of either driver as storage results. A row type of either driver (SQLite's
// `Statement` on its current row, PostgreSQL's `Row`) reads a column by name as one type and
// fails with a `DriverError`; these functions turn that failure into the storage error of the
// driver that reported it (QueryFailed "{driver} query failed", retryable). Records are
// decoded with `RowReader`; a statement that yields one value (a count, an id) reads it with
// `column_value`. Header-only; thread-safe as the row is.

#include <expected>
#include <string_view>
#include <utility>

#include "agent_storage/error.hpp"
#include "sql/driver_error.hpp"

namespace agent_storage::sql {

// The QueryFailed error of a driver failure: "sqlite query failed" or "postgres query failed"
// by the driver that reported it, retryable, the driver's error as source.
[[nodiscard]] inline error::StorageError driver_err(const DriverError& failure) {
  return error::StorageError::query_failed(failure.driver, failure.to_source());
}

// The QueryFailed error of a statement of `driver` that must return a row and returned none.
[[nodiscard]] inline error::StorageError no_row_err(std::string_view driver) {
  return driver_err(DriverError{DriverError::Kind::database, std::string(driver), 0, {}, {},
                                "the statement returned no row"});
}

// The value of a column read, or the storage error of its failure.
template <typename T>
[[nodiscard]] std::expected<T, error::StorageError> column_value(std::expected<T, DriverError> read) {
  if (!read) {
    return std::unexpected(driver_err(read.error()));
  }
  return std::move(*read);
}

}  // namespace agent_storage::sql
