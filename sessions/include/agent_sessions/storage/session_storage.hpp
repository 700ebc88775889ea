#pragma once

// The interface of every session store (files, the database, a connected extension): four
// asynchronous operations on whole sessions, keyed by their id. A store never merges, patches
// or stamps the sessions it is given. Stores are held through shared handles and called from
// many tasks at once; every implementation is safe for concurrent use and keeps no per-call
// state. Operations are coroutines (`agent_async::Task`); this header pulls in no Asio.

#include <expected>
#include <string>
#include <vector>

#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_sessions/model/session.hpp"
#include "agent_sessions/model/session_meta.hpp"

namespace agent_sessions::storage {

template <class T>
using StoreResult = agent_async::Task<std::expected<T, agent_proto::FrameworkError>>;

// Errors of every operation are FrameworkError values, not retryable: SESSION_NOT_FOUND (no
// session with the requested id), SESSION_STORAGE_ERROR (refused id, a fault of the file system
// or database, a malformed answer of a remote store), SESSION_CORRUPTED (stored data that does
// not read as a session); a remote store also passes on the errors of its extension.
class SessionStorage {
 public:
  virtual ~SessionStorage() = default;

  // Stores `session` whole under its id, replacing what was stored. `session` must stay alive
  // until the call completes (the caller awaits at once).
  [[nodiscard]] virtual StoreResult<void> save(const model::Session& session) = 0;

  // The session stored under `id`.
  [[nodiscard]] virtual StoreResult<model::Session> load(std::string id) = 0;

  // The summary of every stored session, in the store's order.
  [[nodiscard]] virtual StoreResult<std::vector<model::SessionMeta>> list() = 0;

  // Removes the session stored under `id` (the interface's "delete").
  [[nodiscard]] virtual StoreResult<void> remove(std::string id) = 0;
};

}  // namespace agent_sessions::storage
