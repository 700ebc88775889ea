#pragma once

// The errors that every session store words the same way: a refused id, a session that is not
// there, a stored session that does not read back. Each is a FrameworkError that is not
// retryable, has no partial output and has details only where stated. Store-specific failures
// (file-system or database faults) are worded by their store.

#include <string_view>

#include "agent_proto/error/framework_error.hpp"

namespace agent_sessions::storage {

// SESSION_STORAGE_ERROR "Invalid session id '{id}'", the id exactly as given; no details.
[[nodiscard]] agent_proto::FrameworkError invalid_session_id(std::string_view id);

// SESSION_NOT_FOUND "Session '{id}' not found"; no details.
[[nodiscard]] agent_proto::FrameworkError session_not_found(std::string_view id);

// The same error with details {"id": id} (as a load reports it).
[[nodiscard]] agent_proto::FrameworkError session_not_found_with_id(std::string_view id);

// SESSION_CORRUPTED "Session '{id}' is corrupt: {reason}", where `reason` is the JSON reader's
// message; no details.
[[nodiscard]] agent_proto::FrameworkError session_corrupted(std::string_view id, std::string_view reason);

// The same error with details {"id": id, "path": path, "parse_error": reason} (a session file).
[[nodiscard]] agent_proto::FrameworkError session_file_corrupted(std::string_view id, std::string_view path,
                                                                 std::string_view reason);

// The same error with details {"id": id, "parse_error": reason} (a database row).
[[nodiscard]] agent_proto::FrameworkError session_row_corrupted(std::string_view id, std::string_view reason);

}  // namespace agent_sessions::storage
