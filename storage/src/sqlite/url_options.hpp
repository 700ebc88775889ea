#pragma once

// The SQLite driver's URL-to-options parser: "sqlite:" or "sqlite://" followed by a file path
// (percent-encoded where needed) or ":memory:", and the query options "mode" (ro, rw, rwc,
// memory), "cache" (shared, private), "immutable" (true, false) and "vfs".

#include <expected>
#include <string_view>

#include "sqlite/connection.hpp"

namespace agent_storage::sqlite {

// The open options of `url`. Errors (kind url): a URL that does not start with "sqlite:"
// (ASCII case ignored), that names no database, whose path is badly percent-encoded, or that
// carries an unknown option or option value ("unknown query parameter `{}` while parsing
// connection URL", "unknown value {:?} for `{}`").
[[nodiscard]] std::expected<OpenOptions, DriverError> parse_url(std::string_view url);

}  // namespace agent_storage::sqlite
