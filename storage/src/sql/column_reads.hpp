#pragma once

// Column reads shared by the backends' row decoders. A row type of either driver (SQLite's
// `Statement` on its current row, PostgreSQL's `Row`) reads a column by name as one type and
// fails with a `DriverError`; these functions turn that failure into the storage error of the
// driver that reported it (QueryFailed "{driver} query failed", retryable) and parse stored
// times with the one timestamp reader. Header-only templates; thread-safe as the row is.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_storage/error.hpp"
#include "sql/driver_error.hpp"
#include "sql/timestamps.hpp"

namespace agent_storage::sql {

// The QueryFailed error of a driver failure: "sqlite query failed" or "postgres query failed"
// by the driver that reported it, retryable, the driver's error as source.
[[nodiscard]] inline error::StorageError driver_err(const DriverError& failure) {
  return error::StorageError::query_failed(failure.driver, failure.to_source());
}

// The value of a column read, or the storage error of its failure.
template <typename T>
[[nodiscard]] std::expected<T, error::StorageError> column_value(std::expected<T, DriverError> read) {
  if (!read) {
    return std::unexpected(driver_err(read.error()));
  }
  return std::move(*read);
}

// A text column. Errors: `driver_err` of the column failure (unknown, NULL, another type).
template <typename Row>
[[nodiscard]] std::expected<std::string, error::StorageError> text_column(const Row& row, std::string_view column) {
  return column_value(row.text(column));
}

// A nullable text column: absent when NULL.
template <typename Row>
[[nodiscard]] std::expected<std::optional<std::string>, error::StorageError> optional_text_column(
    const Row& row, std::string_view column) {
  return column_value(row.optional_text(column));
}

// A 64-bit integer column.
template <typename Row>
[[nodiscard]] std::expected<std::int64_t, error::StorageError> int64_column(const Row& row, std::string_view column) {
  return column_value(row.int64(column));
}

// A 64-bit float column.
template <typename Row>
[[nodiscard]] std::expected<double, error::StorageError> real_column(const Row& row, std::string_view column) {
  return column_value(row.real(column));
}

// A byte-string column.
template <typename Row>
[[nodiscard]] std::expected<std::vector<std::uint8_t>, error::StorageError> blob_column(const Row& row,
                                                                                       std::string_view column) {
  return column_value(row.blob(column));
}

// A time column: its text, parsed. Errors: `driver_err` of the column failure; the timestamp
// error of a text that is not RFC 3339.
template <typename Row>
[[nodiscard]] std::expected<agent_proto::time::Timestamp, error::StorageError> time_column(const Row& row,
                                                                                          std::string_view column) {
  auto text = text_column(row, column);
  if (!text) {
    return std::unexpected(std::move(text).error());
  }
  return parse_ts(*text);
}

// A nullable time column: absent when NULL, else the parsed instant.
template <typename Row>
[[nodiscard]] std::expected<std::optional<agent_proto::time::Timestamp>, error::StorageError> optional_time_column(
    const Row& row, std::string_view column) {
  auto text = optional_text_column(row, column);
  if (!text) {
    return std::unexpected(std::move(text).error());
  }
  if (!*text) {
    return std::optional<agent_proto::time::Timestamp>();
  }
  auto parsed = parse_ts(**text);
  if (!parsed) {
    return std::unexpected(std::move(parsed).error());
  }
  return std::optional<agent_proto::time::Timestamp>(*parsed);
}

// The instant of an optional stored text read earlier: absent stays absent.
[[nodiscard]] inline std::expected<std::optional<agent_proto::time::Timestamp>, error::StorageError> parse_optional_ts(
    const std::optional<std::string>& text) {
  if (!text) {
    return std::optional<agent_proto::time::Timestamp>();
  }
  auto parsed = parse_ts(*text);
  if (!parsed) {
    return std::unexpected(std::move(parsed).error());
  }
  return std::optional<agent_proto::time::Timestamp>(*parsed);
}

}  // namespace agent_storage::sql
