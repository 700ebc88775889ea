/*
 * Keeps permission rules in an ordered map keyed by organisation and extension, guarded by a
 * mutex. The mutex is taken exclusively for writes and shared for reads. Each method copies what
 * it needs under the lock and builds the returned rules after releasing it.
 */
#include "agent_runtime/permission_store/in_memory_permission_store.hpp"

#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace agent_runtime::permission_store {
namespace {

PermissionRule rule_of(std::string org_id, std::string extension_id, agent_proto::Permissions permissions) {
  return PermissionRule{std::move(org_id), std::move(extension_id), std::move(permissions.fs_paths),
                        std::move(permissions.network), std::move(permissions.env_vars)};
}

}  // namespace

agent_async::Task<PermissionRule> InMemoryPermissionStore::upsert(std::string org_id, std::string extension_id,
                                                                  agent_proto::Permissions permissions) {
  {
    std::unique_lock lock(mutex_);
    // An existing rule for the same pair is replaced. permissions is copied into the map so it can
    // still be moved into the returned rule.
    rules_.insert_or_assign(Key{org_id, extension_id}, permissions);
  }
  co_return rule_of(std::move(org_id), std::move(extension_id), std::move(permissions));
}

agent_async::Task<std::optional<PermissionRule>> InMemoryPermissionStore::get(std::string org_id,
                                                                              std::string extension_id) {
  Key key{std::move(org_id), std::move(extension_id)};
  std::optional<agent_proto::Permissions> found;
  {
    std::shared_lock lock(mutex_);
    // The permissions are copied out, so the rule is built after the shared lock is released.
    if (const auto it = rules_.find(key); it != rules_.end()) found = it->second;
  }
  if (!found) co_return std::nullopt;
  co_return rule_of(std::move(key.first), std::move(key.second), std::move(*found));
}

agent_async::Task<std::vector<PermissionRule>> InMemoryPermissionStore::list(std::string org_id) {
  std::vector<PermissionRule> rules;
  {
    // Starting at the pair (org_id, empty string) lands on the organisation's first rule, since no
    // extension id sorts before an empty one.
    std::shared_lock lock(mutex_);
    // The map orders by organisation, then extension: the organisation's rules are one run, in
    // extension order.
    for (auto it = rules_.lower_bound(Key{org_id, std::string()}); it != rules_.end() && it->first.first == org_id;
         ++it) {
      rules.push_back(rule_of(it->first.first, it->first.second, it->second));
    }
  }
  co_return rules;
}

agent_async::Task<bool> InMemoryPermissionStore::remove(std::string org_id, std::string extension_id) {
  bool removed = false;
  {
    std::unique_lock lock(mutex_);
    // Erasing a pair that is not held returns false.
    removed = rules_.erase(Key{std::move(org_id), std::move(extension_id)}) > 0;
  }
  co_return removed;
}

}  // namespace agent_runtime::permission_store
