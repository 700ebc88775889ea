/*
 * Fixes the JSON form of sessions and of summary lists by forwarding to the generic encoding
 * functions: text in the indented or compact layout, or a Json value, and back again. Reads return
 * the reader's Result, so a malformed or mistyped document comes back as an error value.
 */
#include "agent_sessions/model/session_json.hpp"

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"

namespace agent_sessions::model {

namespace encoding = agent_proto::encoding;

std::string write_session_indented(const Session& session) {
  return encoding::to_text(session, agent_proto::json::Layout::indented);
}

std::string write_session_compact(const Session& session) {
  return encoding::to_text(session, agent_proto::json::Layout::compact);
}

agent_proto::Json session_to_json(const Session& session) { return encoding::to_json(session); }

agent_proto::json::Result<Session> read_session_text(std::string_view text) {
  return encoding::from_text<Session>(text);
}

agent_proto::json::Result<Session> read_session_value(const agent_proto::Json& value) {
  return encoding::from_json<Session>(value);
}

// A list encodes as a JSON array with one object per summary, each written by the SessionMeta
// codec.
agent_proto::Json meta_list_to_json(const std::vector<SessionMeta>& list) { return encoding::to_json(list); }

agent_proto::json::Result<std::vector<SessionMeta>> read_meta_list(const agent_proto::Json& value) {
  return encoding::from_json<std::vector<SessionMeta>>(value);
}

}  // namespace agent_sessions::model
