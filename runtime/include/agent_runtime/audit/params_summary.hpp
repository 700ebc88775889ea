#pragma once

// The bounded text the audit log keeps of a request's parameters: the parameters with their
// secret-looking values redacted (secret_redaction.hpp), written as compact JSON (object members
// in ascending byte order of their names, numbers in the project's one form), and cut to a limit
// of max(maximum, 256) bytes. A text over the limit keeps its first bytes up to the limit minus
// 14, moved back to the start of a character when the cut falls inside one, followed by the
// 14-byte marker "...<truncated>"; so a summary is never longer than the limit, ends in whole
// characters, and may end inside a JSON token.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent_proto/json/json.hpp"

namespace agent_runtime::audit {

// The smallest limit of a summary, whatever the configuration says.
inline constexpr std::size_t kMinSummaryBytes = 256;
// What follows the kept bytes of a cut summary.
inline constexpr std::string_view kTruncatedMarker = "...<truncated>";

// The summary of `params` with the limit max(`max_bytes`, 256): the redacted compact JSON text
// when it fits, else the cut text and the marker. Writing stops as soon as the text is known to
// exceed the limit, so a large request costs about the limit to summarise, not its size; the
// summary is the same as cutting the whole text. Recurses once per level of nesting (values read
// from outside are at most 128 levels deep). Cannot fail; thread-safe.
[[nodiscard]] std::string summarize_params(const agent_proto::Json& params, std::uint64_t max_bytes);

}  // namespace agent_runtime::audit
