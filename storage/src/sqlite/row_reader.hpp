#pragma once

// Decoding one SQLite result row into a record. A family's decoder reads the row's columns by
// name in its own order, converting each as it goes, and the reader keeps the first failure.
// A column that cannot be read (an unknown name, NULL in a required column, another storage
// class) is QueryFailed through `query_err`, and such a failure wins over every failure to
// convert a value that was read (a time that is not RFC 3339, JSON that does not decode, an
// enumeration text the model does not have), which are InvariantViolation; among failures of
// one kind the first one met wins. An InvariantViolation names the row: the key columns read
// with `key` become details of it, so a listing that fails on one corrupt row says which.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_proto/time/timestamp.hpp"
#include "agent_storage/error.hpp"
#include "sqlite/connection.hpp"

namespace agent_storage::sqlite {

class RowReader {
 public:
  using Timestamp = agent_proto::time::Timestamp;

  // Reads the current row of `row`, which must outlive the reader.
  explicit RowReader(const Statement& row) noexcept : row_(row) {}

  // A text column that identifies the row; it is named in a conversion failure.
  std::string key(std::string_view column);

  // Column reads; a failed read yields an empty value and records the failure.
  std::string text(std::string_view column);
  std::optional<std::string> optional_text(std::string_view column);
  std::int64_t int64(std::string_view column);
  std::optional<std::int64_t> optional_int64(std::string_view column);
  double real(std::string_view column);
  std::optional<double> optional_real(std::string_view column);
  // An INTEGER flag: true when it is not 0.
  bool flag(std::string_view column);

  // Conversions of texts already read, in the decoder's order.
  Timestamp parse_time(const std::string& text);
  std::optional<Timestamp> parse_optional_time(const std::optional<std::string>& text);
  // NULL and the empty text give the empty list; any other text must be a JSON array of texts.
  std::vector<std::string> parse_text_list(const std::optional<std::string>& text);

  // Records a conversion failure that the decoder found itself (an unknown enumeration text).
  void fail(error::StorageError failure);

  // `record` when every read and conversion succeeded; else the failure that wins.
  template <typename Record>
  [[nodiscard]] std::expected<Record, error::StorageError> finish(Record record) && {
    if (auto failure = std::move(*this).failure()) {
      return std::unexpected(std::move(*failure));
    }
    return record;
  }

 private:
  template <typename T>
  T take(std::expected<T, DriverError> read);

  [[nodiscard]] std::optional<error::StorageError> failure() &&;

  const Statement& row_;
  std::optional<error::StorageError> read_failure_;
  std::optional<error::StorageError> conversion_failure_;
  std::vector<std::pair<std::string, std::string>> keys_;
};

}  // namespace agent_storage::sqlite
