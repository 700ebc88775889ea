/*
 * Builds the FrameworkError values that the session stores report: an invalid id, a missing
 * session and a corrupt session, each under its own code with the id quoted in the message. The
 * variants with details wrap the plain builders and attach a JSON object, so the message text is
 * the same with or without details. The file variant records the path and the row variant does
 * not.
 */
#include "agent_sessions/storage/session_store_errors.hpp"

#include <string>

namespace agent_sessions::storage {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

FrameworkError invalid_session_id(std::string_view id) {
  return FrameworkError(FrameworkErrorCode::SessionStorageError, "Invalid session id '" + std::string(id) + "'");
}

FrameworkError session_not_found(std::string_view id) {
  return FrameworkError(FrameworkErrorCode::SessionNotFound, "Session '" + std::string(id) + "' not found");
}

FrameworkError session_not_found_with_id(std::string_view id) {
  Json details(Json::value_t::object);
  details["id"] = std::string(id);
  return session_not_found(id).with_details(std::move(details));
}

FrameworkError session_corrupted(std::string_view id, std::string_view reason) {
  return FrameworkError(FrameworkErrorCode::SessionCorrupted,
                        "Session '" + std::string(id) + "' is corrupt: " + std::string(reason));
}

FrameworkError session_file_corrupted(std::string_view id, std::string_view path, std::string_view reason) {
  Json details(Json::value_t::object);
  details["id"] = std::string(id);
  details["path"] = std::string(path);
  details["parse_error"] = std::string(reason);
  // The reader's reason appears twice: once at the end of the message and once as parse_error in
  // the details.
  return session_corrupted(id, reason).with_details(std::move(details));
}

FrameworkError session_row_corrupted(std::string_view id, std::string_view reason) {
  Json details(Json::value_t::object);
  details["id"] = std::string(id);
  details["parse_error"] = std::string(reason);
  return session_corrupted(id, reason).with_details(std::move(details));
}

}  // namespace agent_sessions::storage
