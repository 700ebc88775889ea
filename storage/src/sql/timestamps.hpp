#pragma once

// Times as the stores keep them: RFC 3339 text in UTC with a fraction only when it is not zero
// (3, 6 or 9 digits) and the offset "+00:00", so that ordering by the text orders by time.

#include <expected>
#include <string>
#include <string_view>

#include "agent_proto/time/timestamp.hpp"
#include "agent_storage/error.hpp"

namespace agent_storage::sql {

// The stored text of `t`: "2025-03-01T09:15:02.120+00:00".
[[nodiscard]] std::string format_ts(agent_proto::time::Timestamp t);

// The current time as the stores write it.
[[nodiscard]] std::string now_text();

// The instant of a stored text, any RFC 3339 offset accepted. Errors: InvariantViolation
// "timestamp column is not RFC3339" with detail "value" = `text`.
[[nodiscard]] std::expected<agent_proto::time::Timestamp, error::StorageError> parse_ts(std::string_view text);

}  // namespace agent_storage::sql
