#pragma once

// The key store of a runtime without a database: it holds no keys, so every presented key
// authenticates as no matching key, while a Register without a key still gets the local
// development principal unless authentication is required.

#include "agent_runtime/auth/api_key_store.hpp"

namespace agent_runtime::auth {

class InMemoryApiKeyStore final : public ApiKeyStore {
 public:
  // Always no records; never waits.
  agent_async::Task<std::vector<ApiKeyResolverRecord>> find_by_prefix(std::string prefix) override;
  // Does nothing; never waits.
  agent_async::Task<void> touch_last_used(std::string key_id) override;
};

}  // namespace agent_runtime::auth
