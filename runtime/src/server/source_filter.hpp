#pragma once

// Which schedules or webhooks a listing shows: those that extensions declared, those created at
// run time, or both. Read from the listing's "source" parameter, compared exactly.

#include <cstdint>
#include <expected>
#include <string_view>

#include "agent_proto/error/framework_error.hpp"

namespace agent_runtime::server {

enum class SourceFilter : std::uint8_t { all, declared, dynamic };

// parse_source_filter
//
// "declared", "dynamic" or "all" (same case, nothing trimmed) give their filter; any other text
// is PROTO_MALFORMED_MESSAGE "{method}: unknown source '{text}' (expected declared | dynamic |
// all)", `method` being the listing's method name. Pure.
[[nodiscard]] std::expected<SourceFilter, agent_proto::FrameworkError> parse_source_filter(std::string_view method,
                                                                                         std::string_view text);

// Whether `filter` shows a declared (`declared` true) or a dynamic record. Pure.
[[nodiscard]] constexpr bool shows(SourceFilter filter, bool declared) noexcept {
  return filter == SourceFilter::all || (filter == SourceFilter::declared) == declared;
}

}  // namespace agent_runtime::server
