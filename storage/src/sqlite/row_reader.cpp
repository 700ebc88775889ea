/*
 * Implements the row reader declared alongside it. Every column read goes through `take`, which
 * turns a driver failure into a stored QueryFailed and hands back an empty value so the decoder
 * can go on reading. Failed conversions are stored through `fail`. `failure` then chooses which
 * stored failure to report, and only a conversion failure gets the key columns added to it.
 */
#include "sqlite/row_reader.hpp"

#include "agent_proto/encoding/codec.hpp"
#include "sql/timestamps.hpp"
#include "sqlite/sqlite_storage.hpp"

namespace agent_storage::sqlite {

// Keeps only the first read failure; later ones are dropped. Returning a default-constructed `T`
// lets the decoder finish the row without checking each read.
template <typename T>
T RowReader::take(std::expected<T, DriverError> read) {
  if (!read) {
    if (!read_failure_) {
      read_failure_ = query_err(read.error());
    }
    return T{};
  }
  return std::move(*read);
}

std::string RowReader::key(std::string_view column) {
  auto value = text(column);
  // The column and its text are kept so that `failure` can name the row. A key that failed to read
  // is kept as the empty text.
  keys_.emplace_back(column, value);
  return value;
}

std::string RowReader::text(std::string_view column) { return take(row_.text(column)); }

std::optional<std::string> RowReader::optional_text(std::string_view column) {
  return take(row_.optional_text(column));
}

std::int64_t RowReader::int64(std::string_view column) { return take(row_.int64(column)); }

std::optional<std::int64_t> RowReader::optional_int64(std::string_view column) {
  return take(row_.optional_int64(column));
}

double RowReader::real(std::string_view column) { return take(row_.real(column)); }

std::optional<double> RowReader::optional_real(std::string_view column) { return take(row_.optional_real(column)); }

bool RowReader::flag(std::string_view column) { return int64(column) != 0; }

RowReader::Timestamp RowReader::parse_time(const std::string& text) {
  auto parsed = sql::parse_ts(text);
  if (!parsed) {
    fail(std::move(parsed).error());
    return Timestamp{};
  }
  return *parsed;
}

std::optional<RowReader::Timestamp> RowReader::parse_optional_time(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  return parse_time(*text);
}

// A JSON array that does not decode is stored as a json_failed conversion failure, and the empty
// list is returned in its place.
std::vector<std::string> RowReader::parse_text_list(const std::optional<std::string>& text) {
  if (!text || text->empty()) {
    return {};
  }
  auto list = agent_proto::encoding::from_text<std::vector<std::string>>(*text);
  if (!list) {
    fail(StorageError::json_failed(error::ErrorSource{"json", list.error().text(), nullptr}));
    return {};
  }
  return std::move(*list);
}

void RowReader::fail(StorageError failure) {
  if (!conversion_failure_) {
    conversion_failure_ = std::move(failure);
  }
}

// A read failure is returned as it was stored, without keys. A conversion failure gets each key
// column as a detail, unless a detail of that name is already set, so a detail set by the decoder
// is never overwritten.
std::optional<StorageError> RowReader::failure() && {
  if (read_failure_) {
    return std::move(read_failure_);
  }
  if (!conversion_failure_) {
    return std::nullopt;
  }
  StorageError named = std::move(*conversion_failure_);
  for (const auto& [column, value] : keys_) {
    if (!named.details.contains(column)) {
      named = std::move(named).with_detail(column, value);
    }
  }
  return named;
}

}  // namespace agent_storage::sqlite
