#pragma once

// An API-key store holding one key, as a database would after the administrator issued it: the
// key's record answers a look-up by its lookup prefix; uses are not recorded. Also a fresh key
// with such a store around it.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_async/task.hpp"
#include "agent_auth/hash.hpp"
#include "agent_auth/key.hpp"
#include "agent_auth/scope.hpp"
#include "agent_runtime/auth/api_key_store.hpp"

namespace agent_runtime::test_support {

class OneKeyStore final : public auth::ApiKeyStore {
 public:
  OneKeyStore(std::string prefix, auth::ApiKeyResolverRecord record)
      : prefix_(std::move(prefix)), record_(std::move(record)) {}

  agent_async::Task<std::vector<auth::ApiKeyResolverRecord>> find_by_prefix(std::string prefix) override {
    std::vector<auth::ApiKeyResolverRecord> found;
    if (prefix == prefix_) found.push_back(record_);
    co_return found;
  }
  agent_async::Task<void> touch_last_used(std::string) override { co_return; }

 private:
  std::string prefix_;
  auth::ApiKeyResolverRecord record_;
};

// A key in clear and the store that holds it.
struct OneKey {
  std::string text;
  std::shared_ptr<OneKeyStore> store;
};

// A fresh key of `org_id` with `scope` (id "key-1"), hashed at the process's current cost (a server
// built with a low [auth.argon2] cost has set it); none when hashing fails.
inline std::optional<OneKey> one_key(agent_auth::scope::Scope scope, std::string org_id) {
  const auto key = agent_auth::key::ApiKeyPlaintext::generate();
  auto hash = agent_auth::hash::hash_key(key);
  if (!hash) return std::nullopt;
  auto store = std::make_shared<OneKeyStore>(key.lookup_prefix(),
                                             auth::ApiKeyResolverRecord{"key-1", std::move(org_id), *hash, scope});
  return OneKey{key.expose(), std::move(store)};
}

}  // namespace agent_runtime::test_support
