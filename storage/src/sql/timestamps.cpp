/*
 * Formats instants into the stores' stored text and parses stored text back, turning a parse
 * failure into a storage error that carries the rejected text.
 */
#include "sql/timestamps.hpp"

namespace agent_storage::sql {

namespace time = agent_proto::time;

std::string format_ts(time::Timestamp t) {
  return time::format_rfc3339(t, time::Fraction::when_nonzero, time::UtcMark::plus_zero);
}

std::string now_text() { return format_ts(time::now()); }

std::expected<time::Timestamp, error::StorageError> parse_ts(std::string_view text) {
  auto parsed = time::parse_rfc3339(text);
  if (!parsed) {
    return std::unexpected(error::StorageError::timestamp_failed(text, parsed.error()));
  }
  return *parsed;
}

}  // namespace agent_storage::sql
