#pragma once

// How record fields become bound statement values in SQLite: an absent optional value is NULL,
// a boolean is the integer 1 or 0, a time is its stored RFC 3339 text, and a list of texts is
// a compact JSON array (NULL when empty). Values are always bound, never spliced into SQL.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agent_proto/time/timestamp.hpp"
#include "agent_storage/error.hpp"
#include "sql/timestamps.hpp"
#include "sqlite/connection.hpp"

namespace agent_storage::sqlite {

// An optional text, integer or double: NULL when absent.
template <typename T>
[[nodiscard]] Value nullable(const std::optional<T>& value) {
  return value ? Value(*value) : Value(std::monostate{});
}

[[nodiscard]] inline Value flag(bool value) { return Value(std::int64_t{value ? 1 : 0}); }

[[nodiscard]] inline Value time_value(agent_proto::time::Timestamp at) { return Value(sql::format_ts(at)); }

// NULL for an empty list, else the list as a compact JSON array of strings. Errors:
// InvariantViolation "JSON encode/decode failed" when an element is not well-formed UTF-8 (it
// could be written but never read back as JSON).
[[nodiscard]] std::expected<Value, error::StorageError> text_list_value(const std::vector<std::string>& list);

}  // namespace agent_storage::sqlite
