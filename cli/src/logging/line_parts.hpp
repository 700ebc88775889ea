#pragma once

// What the two line layouts share: the timestamp text and the chain of enclosing spans.

#include <string>
#include <vector>

#include "agent_log/span.hpp"

namespace agent_cli::logging {

// `time` as RFC 3339 in UTC with milliseconds: "2024-05-01T12:00:00.250Z".
[[nodiscard]] std::string line_timestamp(agent_log::Timestamp time);

// The spans from the outermost to `innermost` (empty when it is null).
[[nodiscard]] std::vector<const agent_log::SpanData*> span_chain(const agent_log::SpanData* innermost);

}  // namespace agent_cli::logging
