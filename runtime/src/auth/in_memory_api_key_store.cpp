/*
 * Holds no keys: every prefix lookup returns no candidates, so a well-formed key resolves to
 * NoMatchingKey, and last-use updates do nothing.
 */
#include "agent_runtime/auth/in_memory_api_key_store.hpp"

#include <boost/asio/awaitable.hpp>

namespace agent_runtime::auth {

agent_async::Task<std::vector<ApiKeyResolverRecord>> InMemoryApiKeyStore::find_by_prefix(std::string /*prefix*/) {
  co_return std::vector<ApiKeyResolverRecord>{};
}

agent_async::Task<void> InMemoryApiKeyStore::touch_last_used(std::string /*key_id*/) { co_return; }

}  // namespace agent_runtime::auth
