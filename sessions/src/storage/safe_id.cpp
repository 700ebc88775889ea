#include "agent_sessions/storage/safe_id.hpp"

#include "agent_sessions/storage/session_store_errors.hpp"

namespace agent_sessions::storage {

namespace {

// A slash, a backslash and the NUL byte: characters that no session id may hold.
constexpr std::string_view kForbidden("/\\\0", 3);

}  // namespace

std::expected<void, agent_proto::FrameworkError> ensure_safe_id(std::string_view id) {
  const bool refused = id.empty() || id == "." || id == ".." || id.find_first_of(kForbidden) != std::string_view::npos;
  if (refused) return std::unexpected(invalid_session_id(id));
  return {};
}

}  // namespace agent_sessions::storage
