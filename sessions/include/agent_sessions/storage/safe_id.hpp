#pragma once

// The check every store makes on a session id before using it: ids name files of the file
// store, so an id that could leave the session directory or is not a file name is refused.
// Everything else is accepted, whatever its length and characters.

#include <expected>
#include <string_view>

#include "agent_proto/error/framework_error.hpp"

namespace agent_sessions::storage {

// ensure_safe_id()
//
// Succeeds unless `id` is empty, is exactly "." or "..", or contains a slash, a backslash or a
// NUL byte; then fails with SESSION_STORAGE_ERROR "Invalid session id '{id}'" (the id exactly as
// given, no details). Ids with a leading dot, two dots inside, spaces, colons, non-ASCII letters
// or the ".json" suffix are accepted. Pure; thread-safe.
[[nodiscard]] std::expected<void, agent_proto::FrameworkError> ensure_safe_id(std::string_view id);

}  // namespace agent_sessions::storage
