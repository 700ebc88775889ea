#pragma once

// The choice of the session store that serves a session request. The manager holds the store
// the configuration chose (session files in a directory, or the database) and, at every
// request, prefers the connected extension that declared session storage earliest, reached
// through a remote store made for that request. It remembers nothing between requests and never
// copies sessions from one store to another when the choice changes.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_async/blocking_pool.hpp"
#include "agent_runtime/registry/registry.hpp"
#include "agent_runtime/router/router.hpp"
#include "agent_runtime/sessions/session_locks.hpp"
#include "agent_sessions/storage/session_storage.hpp"
#include "agent_storage/storage.hpp"

namespace agent_runtime::sessions {

// expand_tilde()
//
// `path` with a leading "~" replaced by `home`, the value of the environment variable "HOME"
// (none when it is not set): "~" alone becomes `home`, "~/rest" becomes `home` joined with
// "rest". A set but empty `home` counts as set ("~/rest" then becomes the relative "rest").
// Returned unchanged: every path when `home` is none, a path that is not valid UTF-8, "~user/x"
// (a user name after the tilde), a tilde further inside, and any path without a leading tilde.
// Pure; cannot fail.
[[nodiscard]] std::filesystem::path expand_tilde(const std::filesystem::path& path,
                                                 std::optional<std::string_view> home);

class SessionManager {
 public:
  // A manager whose configured store is the file store over `directory` with a leading "~"
  // expanded (expand_tilde) by the value "HOME" has now: the environment is read here, once.
  // `blocking` is the pool on which the file store runs its file-system calls. Touches no file:
  // the directory is created by the first saved session. Cannot fail.
  [[nodiscard]] static SessionManager create(const std::filesystem::path& directory,
                                             std::shared_ptr<agent_async::BlockingPool> blocking);

  // A manager whose configured store is the database store of organisation `org_id` (the
  // server's default organisation) over `storage`, the runtime's shared, migrated database.
  // Touches nothing. Cannot fail.
  [[nodiscard]] static SessionManager with_db(std::shared_ptr<agent_storage::Storage> storage, std::string org_id);

  // active()
  //
  // The store that serves one session request of a caller of organisation `org_id` (taken from
  // the caller's principal). When a registered extension declared session storage, a new remote
  // store reaching the one that registered earliest (equal times: the registry's order) by its
  // connection handle through a copy of `router`; an extension without the declaration is never
  // chosen. Otherwise the configured store: the file store itself whatever `org_id` is; the
  // database store itself for the manager's own organisation, and a new database store over
  // the same storage bound to `org_id` for another one. Reads the registry's entries in place
  // (`Registry::for_each_extension`) and takes no lock of its own; any thread. Cannot fail.
  [[nodiscard]] std::shared_ptr<agent_sessions::storage::SessionStorage> active(const registry::Registry& registry,
                                                                                const router::Router& router,
                                                                                std::string_view org_id) const;

  // The store used when no extension serves session storage.
  [[nodiscard]] const std::shared_ptr<agent_sessions::storage::SessionStorage>& configured_store() const {
    return configured_store_;
  }

  // The locks of single sessions of the configured store, which the session requests that read
  // and then store a session hold; shared by the copies of this manager.
  [[nodiscard]] const SessionLocks& locks() const { return *locks_; }

 private:
  SessionManager(std::shared_ptr<agent_sessions::storage::SessionStorage> configured_store,
                 std::shared_ptr<agent_storage::Storage> storage, std::string org_id);

  std::shared_ptr<agent_sessions::storage::SessionStorage> configured_store_;
  // The database behind the configured store and its organisation; null for the file store.
  std::shared_ptr<agent_storage::Storage> storage_;
  std::string org_id_;
  std::shared_ptr<SessionLocks> locks_ = std::make_shared<SessionLocks>();
};

}  // namespace agent_runtime::sessions
