#pragma once

// What the two line layouts share: the timestamp text, the chain of enclosing spans and the
// well-formed UTF-8 form of a text.

#include <string>
#include <string_view>
#include <vector>

#include "agent_log/span.hpp"

namespace agent_cli::logging {

// `time` as RFC 3339 in UTC with milliseconds: "2024-05-01T12:00:00.250Z".
[[nodiscard]] std::string line_timestamp(agent_log::Timestamp time);

// The spans from the outermost to `innermost` (empty when it is null).
[[nodiscard]] std::vector<const agent_log::SpanData*> span_chain(const agent_log::SpanData* innermost);

// `text` when it is well-formed UTF-8, else its lossy form; `holder` keeps the lossy form.
[[nodiscard]] std::string_view well_formed(std::string_view text, std::string& holder);

}  // namespace agent_cli::logging
