#pragma once

// How record fields become bound statement values in SQLite: an absent optional value is NULL,
// a boolean is the integer 1 or 0 and a time is its stored RFC 3339 text. Values are always
// bound, never spliced into SQL.

#include <cstdint>
#include <optional>
#include <string>

#include "agent_proto/time/timestamp.hpp"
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

}  // namespace agent_storage::sqlite
