/*
 * Carries out the session requests for one organisation: each call picks the store in effect for
 * that organisation, and the calls that write take the session's lock before touching the store.
 * Load-modify-save changes (branch and the checkpoint operations) go through change_session, which
 * loads the session, applies a model operation and saves it under one hold of the lock. Save can
 * also compare the stored updated_at with the caller's expected value before it stamps a new time.
 * On success, load, save, branch and the checkpoint operations emit a session telemetry event;
 * list and delete emit none. Store and lock errors pass through, and model refusals become
 * SESSION_STORAGE_ERROR.
 */
#include "agent_runtime/sessions/session_requests.hpp"

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <utility>

#include "agent_proto/types/event_category.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/sessions/remote_session_storage.hpp"
#include "agent_runtime/sessions/session_locks.hpp"
#include "agent_sessions/storage/file_session_storage.hpp"

namespace agent_runtime::sessions {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::time::Timestamp;
using agent_sessions::model::Session;
using agent_sessions::model::SessionModelError;
using agent_sessions::storage::SessionStorage;

// Named outside an anonymous namespace: the operations' coroutine frames hold these.
namespace session_request_detail {

// The store that serves one request, and the scope of its sessions' locks: the organisation for
// the database, the empty text for the session files that every organisation shares, none for
// the store of an extension, which this runtime does not lock.
struct StoreInEffect {
  // The store chosen by SessionManager::active for the organisation of the request.
  std::shared_ptr<SessionStorage> storage;
  // An empty optional means no locking at all, which is distinct from the empty text that the file
  // store shares across all organisations.
  std::optional<std::string> lock_scope;
};

StoreInEffect store_for(const server::RuntimeServer& server, const std::string& org) {
  StoreInEffect store{server.sessions().active(server.registry(), server.router(), org), std::nullopt};
  // The type of the chosen store decides the scope: an extension store gets none, a file store the
  // shared empty scope, and any other store the organisation.
  if (dynamic_cast<const RemoteSessionStorage*>(store.storage.get()) != nullptr) return store;
  if (dynamic_cast<const agent_sessions::storage::FileSessionStorage*>(store.storage.get()) != nullptr) {
    store.lock_scope = std::string();
  } else {
    store.lock_scope = org;
  }
  return store;
}

// The lock of session `id` when the store is locked at all. Error: INTERNAL_ERROR when the wait
// was cancelled (the request is going away).
agent_async::Task<std::expected<std::optional<SessionLocks::Held>, FrameworkError>> lock_session(
    std::shared_ptr<const server::RuntimeServer> server, std::optional<std::string> scope, std::string id) {
  // With no scope the call succeeds with an empty holder, so the caller goes on unlocked.
  if (!scope) co_return std::optional<SessionLocks::Held>();
  auto held = co_await server->sessions().locks().lock(std::move(*scope), std::move(id));
  if (!held)
    co_return std::unexpected(FrameworkError(FrameworkErrorCode::InternalError, "session lock wait cancelled"));
  co_return std::move(held);
}

// Times in error details and events are written as RFC 3339 with a Z mark, with a fraction only
// when it is nonzero.
std::string stamp_text(Timestamp t) {
  return agent_proto::time::format_rfc3339(t, agent_proto::time::Fraction::when_nonzero, agent_proto::time::UtcMark::z);
}

// Used when save was given an expected time but the session was never stored; the details then
// carry actual_updated_at as null.
FrameworkError no_stored_record(const std::string& id, Timestamp expected) {
  return FrameworkError(FrameworkErrorCode::SessionVersionConflict,
                        "Session '" + id + "' has no stored record; expected_updated_at " +
                            agent_proto::time::format_in_message(expected) + " cannot match")
      .with_details(Json{{"id", id}, {"expected_updated_at", stamp_text(expected)}, {"actual_updated_at", nullptr}});
}

FrameworkError modified_concurrently(const std::string& id, Timestamp expected, Timestamp stored) {
  return FrameworkError(FrameworkErrorCode::SessionVersionConflict,
                        "Session '" + id + "' was modified concurrently; expected updated_at " +
                            agent_proto::time::format_in_message(expected) + " but stored is " +
                            agent_proto::time::format_in_message(stored))
      .with_details(
          Json{{"id", id}, {"expected_updated_at", stamp_text(expected)}, {"actual_updated_at", stamp_text(stored)}});
}

FrameworkError model_refusal(const SessionModelError& error) {
  return FrameworkError(FrameworkErrorCode::SessionStorageError, error.message());
}

// A model operation on a loaded session: the node it acted on, or the model's refusal.
using Change = std::function<std::expected<std::string, SessionModelError>(Session&)>;

// A successful change: the node reported by the model operation and the session exactly as it was
// saved.
struct Changed {
  std::string node_id;
  Session session;
};

// Loads session `id`, applies `change` and stores the result, holding the session's lock
// throughout; nothing is stored when the model refuses.
agent_async::Task<std::expected<Changed, FrameworkError>> change_session(
    std::shared_ptr<const server::RuntimeServer> server, std::string org, std::string id, Change change) {
  StoreInEffect store = store_for(*server, org);
  // For locked stores the lock is taken before the load, so no other locked writer of the same
  // session can save between this load and this save.
  auto held = co_await lock_session(server, store.lock_scope, id);
  if (!held) co_return std::unexpected(std::move(held).error());
  auto loaded = co_await store.storage->load(id);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  // The change edits the loaded session in place; on a refusal the edited copy is dropped and
  // nothing is saved.
  auto node = change(*loaded);
  if (!node) co_return std::unexpected(model_refusal(node.error()));
  auto saved = co_await store.storage->save(*loaded);
  if (!saved) co_return std::unexpected(std::move(saved).error());
  co_return Changed{std::move(*node), std::move(*loaded)};
}

}  // namespace session_request_detail

using namespace session_request_detail;

// Every session event goes out under the session category through the server's telemetry.
void emit_session_event(const server::RuntimeServer& server, std::string_view name, Json payload) {
  server.telemetry().emit_simple(agent_proto::EventCategory::session, name, std::move(payload));
}

SessionResult<std::vector<agent_sessions::model::SessionMeta>> session_list(
    std::shared_ptr<const server::RuntimeServer> server, std::string org) {
  // Reads take no lock; the list comes straight from the store in effect.
  const StoreInEffect store = store_for(*server, org);
  co_return co_await store.storage->list();
}

SessionResult<Session> session_load(std::shared_ptr<const server::RuntimeServer> server, std::string org,
                                    std::string id) {
  // Load takes no lock and emits "loaded" with the node count only when it succeeds.
  const StoreInEffect store = store_for(*server, org);
  auto loaded = co_await store.storage->load(id);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  emit_session_event(*server, "loaded", Json{{"id", id}, {"node_count", loaded->nodes.size()}});
  co_return std::move(*loaded);
}

SessionResult<Timestamp> session_save(std::shared_ptr<const server::RuntimeServer> server, std::string org,
                                      Session session, std::optional<Timestamp> expected) {
  const StoreInEffect store = store_for(*server, org);
  // The lock covers both the version check and the save, so with a locked store two saves naming
  // the same expected time cannot both pass.
  auto held = co_await lock_session(server, store.lock_scope, session.id);
  if (!held) co_return std::unexpected(std::move(held).error());
  // Without an expected time the save is unconditional and overwrites whatever is stored.
  if (expected) {
    auto stored = co_await store.storage->load(session.id);
    if (!stored) {
      // Example: with expected 10:00:00Z and no stored session, the result is the no-stored-record
      // conflict; with a stored 10:00:05Z, it is modified_concurrently naming both times.
      if (stored.error().code == FrameworkErrorCode::SessionNotFound) {
        co_return std::unexpected(no_stored_record(session.id, *expected));
      }
      co_return std::unexpected(std::move(stored).error());
    }
    if (stored->updated_at != *expected) {
      co_return std::unexpected(modified_concurrently(session.id, *expected, stored->updated_at));
    }
  }
  // The server stamps updated_at and overrides the caller's value; the returned stamp is what the
  // next save must name as its expected time to pass the check.
  session.updated_at = agent_proto::time::now();
  auto saved = co_await store.storage->save(session);
  if (!saved) co_return std::unexpected(std::move(saved).error());
  emit_session_event(
      *server, "saved",
      Json{{"id", session.id}, {"node_count", session.nodes.size()}, {"updated_at", stamp_text(session.updated_at)}});
  co_return session.updated_at;
}

SessionResult<void> session_delete(std::shared_ptr<const server::RuntimeServer> server, std::string org,
                                   std::string id) {
  const StoreInEffect store = store_for(*server, org);
  auto held = co_await lock_session(server, store.lock_scope, id);
  if (!held) co_return std::unexpected(std::move(held).error());
  // Delete emits no event, and the store's not-found error passes through unchanged.
  co_return co_await store.storage->remove(id);
}

SessionResult<Session> session_branch(std::shared_ptr<const server::RuntimeServer> server, std::string org,
                                      std::string id, std::string from_node_id, std::optional<std::string> label) {
  // The by-reference captures stay valid because change_session is awaited inside this frame,
  // before these parameters go out of scope.
  Change change = [&](Session& session) -> std::expected<std::string, SessionModelError> {
    auto branched = session.branch_from(from_node_id, label);
    if (!branched) return std::unexpected(branched.error());
    // The value from branch_from is discarded; the node reported is the one the branch starts
    // from.
    return from_node_id;
  };
  auto changed = co_await change_session(server, org, id, std::move(change));
  if (!changed) co_return std::unexpected(std::move(changed).error());
  // An absent label is shown as JSON null in the event.
  const Json shown_label = label ? Json(*label) : Json();
  emit_session_event(*server, "branched", Json{{"id", id}, {"from_node_id", from_node_id}, {"label", shown_label}});
  co_return std::move(changed->session);
}

SessionResult<CreatedCheckpoint> session_checkpoint_create(std::shared_ptr<const server::RuntimeServer> server,
                                                           std::string org, std::string id, std::string name,
                                                           std::optional<std::string> node_id) {
  // The node id that checkpoint_create reports goes into both the event and the answer.
  Change change = [&](Session& session) { return session.checkpoint_create(name, node_id); };
  auto changed = co_await change_session(server, org, id, std::move(change));
  if (!changed) co_return std::unexpected(std::move(changed).error());
  emit_session_event(*server, "checkpoint_created", Json{{"id", id}, {"name", name}, {"node_id", changed->node_id}});
  co_return CreatedCheckpoint{std::move(changed->node_id), std::move(changed->session)};
}

SessionResult<Session> session_checkpoint_restore(std::shared_ptr<const server::RuntimeServer> server, std::string org,
                                                  std::string id, std::string name) {
  // The node reported by checkpoint_restore is used only in the event; the answer is the restored
  // session.
  Change change = [&](Session& session) { return session.checkpoint_restore(name); };
  auto changed = co_await change_session(server, org, id, std::move(change));
  if (!changed) co_return std::unexpected(std::move(changed).error());
  emit_session_event(*server, "checkpoint_restored", Json{{"id", id}, {"name", name}, {"node_id", changed->node_id}});
  co_return std::move(changed->session);
}

}  // namespace agent_runtime::sessions
