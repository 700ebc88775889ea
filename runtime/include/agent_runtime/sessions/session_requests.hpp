#pragma once

// What the seven session requests do with the session store in effect: list, load, save (with
// an optional check of the version stamp), delete, and the three requests that change one
// session through the session model (branch, create a checkpoint, restore one). Each operation
// asks `SessionManager::active` once for the store of the caller's organisation and uses that one
// store for all its calls, reports a successful change or load on the telemetry bus (category
// "session"), and gives the request handler the values it answers with. No tree logic of its
// own: the model operations and the stores decide.
//
// On a store this runtime keeps itself (the session files, the database) the operations that
// read a session and then store it (a save, a delete, a branch, a checkpoint) hold the session's
// lock (session_locks.hpp) from before the load until the store call has completed, so two saves
// carrying one stamp never both pass and a branch never overwrites a save made meanwhile. A store
// of an extension is called without a lock, and runtimes sharing a database do not see each
// other's locks. Errors of a store pass through unchanged, with their code, message, details and
// retry flag.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_sessions/model/session.hpp"
#include "agent_sessions/model/session_meta.hpp"

namespace agent_runtime::server {
class RuntimeServer;
}

namespace agent_runtime::sessions {

template <class T>
using SessionResult = agent_async::Task<std::expected<T, agent_proto::FrameworkError>>;

// Emits the event `name` of category "session" with `payload` on the server's telemetry bus.
// Never fails, never waits.
void emit_session_event(const server::RuntimeServer& server, std::string_view name, agent_proto::Json payload);

// The summaries of every session of the store in effect for organisation `org`, in the store's
// order. Emits nothing.
[[nodiscard]] SessionResult<std::vector<agent_sessions::model::SessionMeta>> session_list(
    std::shared_ptr<const server::RuntimeServer> server, std::string org);

// The session `id` (SESSION_NOT_FOUND from the file and database stores when there is none).
// Emits "loaded" {"id", "node_count"} once it is loaded.
[[nodiscard]] SessionResult<agent_sessions::model::Session> session_load(
    std::shared_ptr<const server::RuntimeServer> server, std::string org, std::string id);

// Stores `session` with `updated_at` set to the current UTC time and returns that stamp; the
// rest of the session, `created_at` included, is stored as given. With `expected`, the stored
// session of the same id must carry exactly that stamp, else (details {"id",
// "expected_updated_at", "actual_updated_at"}, times in RFC 3339 with "Z" and a fraction only
// when not zero):
// - SESSION_VERSION_CONFLICT "Session '{id}' has no stored record; expected_updated_at {expected}
//   cannot match" with "actual_updated_at" null, when the store answers SESSION_NOT_FOUND;
// - SESSION_VERSION_CONFLICT "Session '{id}' was modified concurrently; expected updated_at
//   {expected} but stored is {stored}", when the stamps differ;
// times in the messages as "YYYY-MM-DD HH:MM:SS[.fff] UTC"; any other load error unchanged.
// Emits "saved" {"id", "node_count", "updated_at"} once stored.
[[nodiscard]] SessionResult<agent_proto::time::Timestamp> session_save(
    std::shared_ptr<const server::RuntimeServer> server, std::string org, agent_sessions::model::Session session,
    std::optional<agent_proto::time::Timestamp> expected);

// Removes the session `id`. Emits nothing.
[[nodiscard]] SessionResult<void> session_delete(std::shared_ptr<const server::RuntimeServer> server, std::string org,
                                                 std::string id);

// Loads the session `id`, makes the node `from_node_id` the head of its active branch
// (`Session::branch_from`, with `label` when given), stores it and returns it. A refusal of the
// model is SESSION_STORAGE_ERROR with the model's text alone ("node '{}' not found in session"),
// and nothing is stored. Emits "branched" {"from_node_id", "id", "label" (null when none)} once
// stored.
[[nodiscard]] SessionResult<agent_sessions::model::Session> session_branch(
    std::shared_ptr<const server::RuntimeServer> server, std::string org, std::string id, std::string from_node_id,
    std::optional<std::string> label);

// The outcome of creating a checkpoint: the node it points at and the session as stored.
struct CreatedCheckpoint {
  std::string node_id;
  agent_sessions::model::Session session;
};

// Loads the session `id`, records the checkpoint `name` at `node_id` or else at the head of the
// active branch (`Session::checkpoint_create`), stores it and returns it with the node. Refusals
// of the model as for `session_branch` ("session has no active branch", "node '{}' not found in
// session"). Emits "checkpoint_created" {"id", "name", "node_id"} once stored.
[[nodiscard]] SessionResult<CreatedCheckpoint> session_checkpoint_create(
    std::shared_ptr<const server::RuntimeServer> server, std::string org, std::string id, std::string name,
    std::optional<std::string> node_id);

// Loads the session `id`, makes the node of checkpoint `name` the head of the active branch
// (`Session::checkpoint_restore`), stores it and returns it. Refusals of the model as for
// `session_branch` ("checkpoint '{}' not found", "node '{}' not found in session"). Emits
// "checkpoint_restored" {"id", "name", "node_id"} once stored.
[[nodiscard]] SessionResult<agent_sessions::model::Session> session_checkpoint_restore(
    std::shared_ptr<const server::RuntimeServer> server, std::string org, std::string id, std::string name);

}  // namespace agent_runtime::sessions
