#pragma once

// The JSON form of sessions wherever they leave memory: indented text for session files,
// compact text for the database, a JSON value for message payloads (request answers, the
// "session" parameter of a save, the exchanges with a remote store). Text keeps the members in
// declaration order and the map entries in the maps' iteration order; a JSON value keeps every
// object's members sorted by name. Writing cannot fail. Reading yields the whole record or one
// error (`agent_proto::json::ReadError`) whose `text()` is the message, followed for text input
// by " at line {} column {}".

#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/json/json.hpp"
#include "agent_proto/json/read_error.hpp"
#include "agent_sessions/model/session.hpp"
#include "agent_sessions/model/session_meta.hpp"

namespace agent_sessions::model {

// The session as JSON text, indented by two spaces per level, with no line break after the
// closing brace (the session-file form).
[[nodiscard]] std::string write_session_indented(const Session& session);

// The session as JSON text with no white space between tokens (the database form).
[[nodiscard]] std::string write_session_compact(const Session& session);

// The session as a JSON value (members sorted by name).
[[nodiscard]] agent_proto::Json session_to_json(const Session& session);

// read_session_text()
//
// Reads one session object from JSON text; only white space may follow it. Errors (the reader's
// texts, each with its position): a syntax error; a value that is not an object ("invalid
// type: {}, expected struct Session"); "missing field `{}`" naming the first required member
// missing in declaration order; "duplicate field `{}`" for a member given twice in one record
// object (a repeated node id or checkpoint name keeps its last value instead); "invalid type:
// {}, expected {}" for a value of the wrong type; a timestamp reader's message; the errors of
// the role, content-block and usage readers; "recursion limit exceeded" past 128 levels.
// Members a record does not define are skipped. Does not block beyond the reading itself.
[[nodiscard]] agent_proto::json::Result<Session> read_session_text(std::string_view text);

// read_session_value()
//
// Reads one session from a JSON value, with the same rules and errors as read_session_text
// except that errors carry no position and no member can be repeated.
[[nodiscard]] agent_proto::json::Result<Session> read_session_value(const agent_proto::Json& value);

// The summaries as a JSON array of objects (members sorted by name), in the order given.
[[nodiscard]] agent_proto::Json meta_list_to_json(const std::vector<SessionMeta>& list);

// read_meta_list()
//
// Reads a JSON array of summaries, each element read as a SessionMeta object. Errors (no
// position): a value that is not an array ("invalid type: {}, expected a sequence"); the first
// element that fails, with its error ("missing field `{}`", "invalid type: {}, expected
// struct SessionMeta", a count that is negative or not an integer, ...); one bad element fails
// the whole list.
[[nodiscard]] agent_proto::json::Result<std::vector<SessionMeta>> read_meta_list(const agent_proto::Json& value);

}  // namespace agent_sessions::model
