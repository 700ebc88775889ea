#pragma once

// The default session store: one JSON file per session in a directory of the local file system
// (the session's id with ".json" appended, in the indented JSON form). Saves replace a file
// whole through a synced temporary file and a rename, so readers never see a partly written
// session and a reported save survives a power loss. Every file-system call runs on the
// blocking pool and is awaited. The store keeps no copy of any session, no index and no lock.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent_async/blocking_pool.hpp"
#include "agent_sessions/storage/session_storage.hpp"

namespace agent_sessions::storage {

class FileSessionStorage final : public SessionStorage {
 public:
  // A store over `dir`, used exactly as given (a relative path is relative to the working
  // directory; a leading "~" is not expanded here). Touches nothing: the directory is created
  // by the first successful save. `blocking` is the pool on which every file-system call runs;
  // it is shared and must outlive the calls in progress.
  FileSessionStorage(std::filesystem::path dir, std::shared_ptr<agent_async::BlockingPool> blocking);

  const std::filesystem::path& dir() const { return dir_; }

  // save()
  //
  // Writes `session` unchanged (its `updated_at` included) as the file of its id, creating the
  // directory and its missing parents (mode 0700; an existing directory keeps its mode) and the
  // file with mode 0600. Errors, SESSION_STORAGE_ERROR without details: "Invalid session id
  // '{}'" (before any file-system access); "Failed to create session directory '{}': {}";
  // "Failed to generate a random identifier: {}"; "Failed to write temp session file '{}': {}";
  // "Failed to rename '{}' to '{}': {}"; "Failed to sync session directory '{}': {}" (the new
  // file is in place but its durability is not known). Before the rename the previous file
  // stays untouched.
  [[nodiscard]] StoreResult<void> save(const model::Session& session) override;

  // load()
  //
  // The session in the file of `id`, whatever id it carries inside. Errors: "Invalid session id
  // '{}'"; SESSION_NOT_FOUND "Session '{}' not found" with details {"id"}; SESSION_STORAGE_ERROR
  // "Failed to read session file '{}': {}", also for a file larger than the process's frame size
  // limit ("file is larger than the frame size limit of {limit} bytes"), which is not read;
  // SESSION_CORRUPTED "Session '{}' is corrupt: {}" with details {"id", "path", "parse_error"}.
  [[nodiscard]] StoreResult<model::Session> load(std::string id) override;

  // list()
  //
  // The summaries of every readable session file, sorted by the sessions' own ids in byte order
  // (stable). Unreadable, oversized and corrupt files are skipped with a warning. A missing
  // directory gives an empty list. Errors: "Failed to read session directory '{}': {}",
  // "Failed to iterate session directory: {}" (SESSION_STORAGE_ERROR).
  [[nodiscard]] StoreResult<std::vector<model::SessionMeta>> list() override;

  // remove()
  //
  // Deletes the file of `id`. Errors: "Invalid session id '{}'"; SESSION_NOT_FOUND "Session '{}'
  // not found" without details; SESSION_STORAGE_ERROR "Failed to delete session '{}': {}".
  [[nodiscard]] StoreResult<void> remove(std::string id) override;

 private:
  std::filesystem::path dir_;
  std::shared_ptr<agent_async::BlockingPool> blocking_;
};

}  // namespace agent_sessions::storage
