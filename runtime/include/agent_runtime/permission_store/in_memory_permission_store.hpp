#pragma once

// The permission rule store in process memory: the store the server starts with, and the one it
// keeps unless [permissions] storage selects the database. Rules end with the process. One map
// ordered by (organisation, extension), byte by byte, behind one reader-writer lock: `get` and
// `list` share it, `upsert` and `remove` hold it alone, and the lock is held only for the map
// operation (nothing is awaited while it is held), so callers on the I/O threads may use it.

#include <map>
#include <shared_mutex>
#include <string>
#include <utility>

#include "agent_runtime/permission_store/permission_store.hpp"

namespace agent_runtime::permission_store {

class InMemoryPermissionStore final : public PermissionStore {
 public:
  // An empty store.
  InMemoryPermissionStore() = default;

  // The operations of `PermissionStore`; none waits for anything but the lock, none fails.
  // `upsert` returns the rule made of its inputs; `get` and `list` return copies.
  agent_async::Task<PermissionRule> upsert(std::string org_id, std::string extension_id,
                                           agent_proto::Permissions permissions) override;
  agent_async::Task<std::optional<PermissionRule>> get(std::string org_id, std::string extension_id) override;
  agent_async::Task<std::vector<PermissionRule>> list(std::string org_id) override;
  agent_async::Task<bool> remove(std::string org_id, std::string extension_id) override;

 private:
  using Key = std::pair<std::string, std::string>;  // (organisation, extension)

  mutable std::shared_mutex mutex_;
  std::map<Key, agent_proto::Permissions> rules_;
};

}  // namespace agent_runtime::permission_store
