#pragma once

// The session store over the runtime's database: each session is one row of the storage's
// session table, the whole tree as compact JSON text beside the summary columns that a listing
// reads. One store object is bound to one organisation and reaches only that organisation's
// rows: it lists them, saves under it, and neither reads, removes nor takes over a session of
// another organisation. The store adds the mapping between a session and its row and the
// translation of storage errors into session errors; it keeps no copy, no cache and no lock.

#include <memory>
#include <string>
#include <vector>

#include "agent_sessions/storage/session_storage.hpp"
#include "agent_storage/storage.hpp"

namespace agent_runtime::sessions {

class DbSessionStorage final : public agent_sessions::storage::SessionStorage {
 public:
  // A store for organisation `org_id` over `storage`, the shared database object of the
  // runtime (which outlives the calls through it). Touches nothing. Any id is accepted by the
  // operations, the empty one included: the database, not the file system, holds them.
  DbSessionStorage(std::shared_ptr<agent_storage::Storage> storage, std::string org_id);

  [[nodiscard]] const std::shared_ptr<agent_storage::Storage>& storage() const { return storage_; }
  [[nodiscard]] const std::string& org_id() const { return org_id_; }

  // save()
  //
  // Stores `session` as the organisation's row of its id: the compact JSON text as the blob,
  // its `active_branch`, the sizes of its node and checkpoint maps and its `updated_at`; the
  // `created_at` of a row already stored under the id is kept (the session's own when none can
  // be read). The session itself is not changed. Errors: SESSION_STORAGE_ERROR "session storage
  // failed: {message}" with the storage error's message, among them "session id belongs to
  // another org" when another organisation holds the id (nothing is written).
  [[nodiscard]] agent_sessions::storage::StoreResult<void> save(
      const agent_sessions::model::Session& session) override;

  // load()
  //
  // The session in the blob of the organisation's row `id`, whatever id it carries inside.
  // Errors: SESSION_NOT_FOUND "Session '{id}' not found" with details {"id"} when the
  // organisation has no such row (also when another organisation has one); SESSION_STORAGE_ERROR
  // "session storage failed: {message}"; SESSION_CORRUPTED "Session '{id}' is corrupt: {reader's
  // message}" with details {"id", "parse_error"} when the blob does not read as a session.
  [[nodiscard]] agent_sessions::storage::StoreResult<agent_sessions::model::Session> load(std::string id) override;

  // list()
  //
  // The summaries of the organisation's sessions in ascending order of id as the database
  // orders text, from the summary columns alone (blobs are not read, so a corrupt blob does not
  // disturb the listing); a negative stored count is given as 0. Errors: SESSION_STORAGE_ERROR
  // "session storage failed: {message}".
  [[nodiscard]] agent_sessions::storage::StoreResult<std::vector<agent_sessions::model::SessionMeta>> list()
      override;

  // remove()
  //
  // Deletes the organisation's row `id`. Errors: SESSION_NOT_FOUND "Session '{id}' not found"
  // without details when the organisation has no such row; SESSION_STORAGE_ERROR "session
  // storage failed: {message}".
  [[nodiscard]] agent_sessions::storage::StoreResult<void> remove(std::string id) override;

 private:
  std::shared_ptr<agent_storage::Storage> storage_;
  std::string org_id_;
};

}  // namespace agent_runtime::sessions
