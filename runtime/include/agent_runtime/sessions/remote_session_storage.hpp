#pragma once

// The session store of a connected extension that declared session storage: each operation is
// one request to that extension through the router, and the store only shapes the requests and
// checks the shape of the answers. Ids, existence, order and persistence are the extension's
// business; the runtime keeps nothing. The session manager makes one for each session request
// that such an extension serves, addressed by the extension's connection handle, and drops it
// when the request is done.
//
// Requests: "session_storage.list" (null parameters; the answer's "sessions" is read as a list
// of summaries), "session_storage.load" ({"id"}; the answer's "session" is read as a session),
// "session_storage.save" ({"session": the session as a JSON value, members sorted by name at
// every depth}; any answer is success), "session_storage.delete" ({"id"}; any answer is
// success). Ids are sent as they are given, without the file store's id check.

#include <string>
#include <vector>

#include "agent_runtime/router/router.hpp"
#include "agent_sessions/storage/session_storage.hpp"

namespace agent_runtime::sessions {

class RemoteSessionStorage final : public agent_sessions::storage::SessionStorage {
 public:
  // A store that reaches the extension of connection handle `extension_id` (the router's key
  // for its connection, not the id of its Register message) through `router`, a handle on the
  // server's router. Touches nothing.
  RemoteSessionStorage(std::string extension_id, router::Router router);

  [[nodiscard]] const std::string& extension_id() const { return extension_id_; }

  // Every operation sends one request under the router's default time limit and passes on a
  // failure of `Router::request` unchanged: the error the extension answered with (its code,
  // message and details as sent, SESSION_NOT_FOUND for instance) or one of the router's own
  // (not connected, closed queue, closed reply slot, TOOL_TIMEOUT "Request to '{handle}' timed
  // out after {ms}ms"). Nothing is retried. The store's own errors carry no details.

  // save()
  //
  // Sends the session; the answer is not read.
  [[nodiscard]] agent_sessions::storage::StoreResult<void> save(
      const agent_sessions::model::Session& session) override;

  // load()
  //
  // The session of the answer's "session" member, whatever id it carries. Errors:
  // SESSION_STORAGE_ERROR "Remote session_storage.load response missing 'session' field" when
  // the answer is not an object or lacks the member; SESSION_CORRUPTED "Remote
  // session_storage.load returned invalid session: {reader's message}" when the member (null
  // included) does not read as a session.
  [[nodiscard]] agent_sessions::storage::StoreResult<agent_sessions::model::Session> load(std::string id) override;

  // list()
  //
  // The summaries of the answer's "sessions" member in the order sent (not sorted). Errors:
  // SESSION_STORAGE_ERROR "Remote session_storage.list response missing 'sessions' field" when
  // the answer is not an object or lacks the member; SESSION_STORAGE_ERROR "Remote
  // session_storage.list returned invalid sessions list: {reader's message}" when the member is
  // not an array (null included) or one element does not read as a summary.
  [[nodiscard]] agent_sessions::storage::StoreResult<std::vector<agent_sessions::model::SessionMeta>> list()
      override;

  // remove()
  //
  // Sends "session_storage.delete"; the answer is not read.
  [[nodiscard]] agent_sessions::storage::StoreResult<void> remove(std::string id) override;

 private:
  std::string extension_id_;
  router::Router router_;
};

}  // namespace agent_runtime::sessions
