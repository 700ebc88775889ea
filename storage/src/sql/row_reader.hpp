#pragma once

// Decoding one result row into a record, the same in both backends. A family's decoder reads
// the row's columns by name in its own order, converting each as it goes, and the reader keeps
// the first failure. A column that cannot be read (an unknown name, NULL in a required column,
// another type) is the driver's QueryFailed (`driver_err`), and such a failure wins over every
// failure to convert a value that was read (a time that is not RFC 3339, JSON that does not
// decode, a word the model does not have), which are InvariantViolation; among failures of one
// kind the first one met wins. An InvariantViolation names the row: the key columns read with
// `key` become details of it, so a listing that fails on one corrupt row says which.
//
// `Row` is SQLite's `Statement` on its current row or PostgreSQL's `Row`; both read a column
// by name as one type and fail with a `DriverError`. Header-only; a reader is used by one
// thread, for one row, and must not outlive the row.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_proto/json/json.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_storage/error.hpp"
#include "sql/column_reads.hpp"
#include "sql/json_columns.hpp"
#include "sql/timestamps.hpp"

namespace agent_storage::sql {

template <typename Row>
class RowReader {
 public:
  using Timestamp = agent_proto::time::Timestamp;

  // Reads the current row of `row`, which must outlive the reader.
  explicit RowReader(const Row& row) noexcept : row_(row) {}

  // A text column that identifies the row; it is named in a conversion failure.
  std::string key(std::string_view column) {
    auto value = text(column);
    keys_.emplace_back(column, value);
    return value;
  }

  // Column reads; a failed read yields an empty value and records the failure.
  std::string text(std::string_view column) { return take(row_.text(column)); }
  std::optional<std::string> optional_text(std::string_view column) { return take(row_.optional_text(column)); }
  std::int64_t int64(std::string_view column) { return take(row_.int64(column)); }
  std::optional<std::int64_t> optional_int64(std::string_view column) { return take(row_.optional_int64(column)); }
  double real(std::string_view column) { return take(row_.real(column)); }
  std::optional<double> optional_real(std::string_view column) { return take(row_.optional_real(column)); }
  std::vector<std::uint8_t> blob(std::string_view column) { return take(row_.blob(column)); }

  // An integer flag: true when it is not 0. A driver with 32-bit integer columns (PostgreSQL's
  // INTEGER) reads it as one; SQLite's integers are all 64-bit.
  bool flag(std::string_view column) {
    if constexpr (requires { row_.int32(column); }) {
      return take(row_.int32(column)) != 0;
    } else {
      return int64(column) != 0;
    }
  }

  // A BIGINT flag (0 or 1 when written by the store): true when it is not 0.
  bool nonzero(std::string_view column) { return int64(column) != 0; }

  // A BOOLEAN column. A driver without booleans (SQLite) keeps them as the integers 1 and 0 and
  // reads any integer other than 0 as true.
  bool boolean(std::string_view column) {
    if constexpr (requires { row_.boolean(column); }) {
      return take(row_.boolean(column));
    } else {
      return int64(column) != 0;
    }
  }

  // Conversions of values already read, in the decoder's order.
  Timestamp parse_time(const std::string& text) { return converted(parse_ts(text)); }
  std::optional<Timestamp> parse_optional_time(const std::optional<std::string>& text) {
    if (!text) {
      return std::nullopt;
    }
    return parse_time(*text);
  }
  // A stored JSON array of texts. NULL and the empty text give the empty list.
  std::vector<std::string> parse_text_list(const std::optional<std::string>& text) {
    if (!text || text->empty()) {
      return {};
    }
    return converted(decode_text_list(*text));
  }
  // A stored JSON value.
  agent_proto::Json parse_json(const std::string& text) { return converted(decode_json(text)); }

  // The value of a conversion the decoder made itself (a word of the model read with its own
  // parser), or `otherwise` with the conversion's failure recorded.
  template <typename T>
  T converted(std::expected<T, error::StorageError> conversion, T otherwise = T{}) {
    if (!conversion) {
      fail(std::move(conversion).error());
      return otherwise;
    }
    return std::move(*conversion);
  }

  // Records a conversion failure that the decoder found itself (an unknown enumeration text).
  void fail(error::StorageError failure) {
    if (!conversion_failure_) {
      conversion_failure_ = std::move(failure);
    }
  }

  // `record` when every read and conversion succeeded; else the failure that wins.
  template <typename Record>
  [[nodiscard]] std::expected<Record, error::StorageError> finish(Record record) && {
    if (read_failure_) {
      return std::unexpected(std::move(*read_failure_));
    }
    if (conversion_failure_) {
      error::StorageError named = std::move(*conversion_failure_);
      for (const auto& [column, value] : keys_) {
        if (!named.details.contains(column)) {
          named = std::move(named).with_detail(column, value);
        }
      }
      return std::unexpected(std::move(named));
    }
    return record;
  }

 private:
  template <typename T>
  T take(std::expected<T, DriverError> read) {
    if (!read) {
      if (!read_failure_) {
        read_failure_ = driver_err(read.error());
      }
      return T{};
    }
    return std::move(*read);
  }

  const Row& row_;
  std::optional<error::StorageError> read_failure_;
  std::optional<error::StorageError> conversion_failure_;
  std::vector<std::pair<std::string, std::string>> keys_;
};

}  // namespace agent_storage::sql
