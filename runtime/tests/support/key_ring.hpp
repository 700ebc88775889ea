#pragma once

// An API-key store holding the keys a test issues, of any scope and organisation, as a database
// would after the administrator issued them: a key's record answers a look-up by its lookup
// prefix; uses are not recorded. Keys are hashed at the process-wide argon2id cost in force when
// they are issued (a test lowers it through the server's [auth.argon2] settings first).

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_async/task.hpp"
#include "agent_auth/hash.hpp"
#include "agent_auth/key.hpp"
#include "agent_runtime/auth/api_key_store.hpp"

namespace agent_runtime::test_support {

class KeyRing final : public auth::ApiKeyStore {
 public:
  // A fresh key of `scope` in organisation `org_id`, in clear; its id is "key-" and a number.
  std::string issue(agent_auth::scope::Scope scope, std::string org_id) {
    auto key = agent_auth::key::ApiKeyPlaintext::generate();
    auto hash = agent_auth::hash::hash_key(key);
    if (!hash) throw std::runtime_error("the key was not hashed");
    std::lock_guard lock(mutex_);
    const std::string id = "key-" + std::to_string(records_.size() + 1);
    records_.emplace(std::string(key.lookup_prefix()),
                     auth::ApiKeyResolverRecord{id, std::move(org_id), std::move(*hash), scope});
    return std::string(key.expose());
  }

  agent_async::Task<std::vector<auth::ApiKeyResolverRecord>> find_by_prefix(std::string prefix) override {
    std::vector<auth::ApiKeyResolverRecord> found;
    {
      std::lock_guard lock(mutex_);
      auto [first, last] = records_.equal_range(prefix);
      for (auto it = first; it != last; ++it) found.push_back(it->second);
    }
    co_return found;
  }
  agent_async::Task<void> touch_last_used(std::string) override { co_return; }

 private:
  std::mutex mutex_;
  std::multimap<std::string, auth::ApiKeyResolverRecord> records_;
};

}  // namespace agent_runtime::test_support
