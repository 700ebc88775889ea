#include "agent_runtime/auth/key_verifier.hpp"

#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace agent_runtime::auth {

KeyVerifier::KeyVerifier(std::shared_ptr<agent_auth::verify_cache::VerifyCache> cache,
                         std::shared_ptr<agent_async::BlockingPool> cpu)
    : cache_(std::move(cache)), cpu_(std::move(cpu)), turns_(max_concurrent_checks(cpu_->size())) {}

agent_async::Task<bool> KeyVerifier::verify(const agent_auth::key::ApiKeyPlaintext& key, std::string stored_hash) {
  // The turns bound the checks of pairs never seen to succeed, which is where a flood of wrong
  // keys lands; a key that verified before is checked without one, so such a flood never holds
  // up a client whose key is known: at once while its success is fresh, by argon2id when stale.
  using Standing = agent_auth::verify_cache::VerifyCache::Standing;
  const Standing standing = cache_->standing(key, stored_hash);
  if (standing == Standing::fresh) co_return true;
  std::optional<agent_async::Semaphore::Permit> turn;
  if (standing == Standing::unknown) {
    turn = co_await turns_.acquire();
    if (!turn) co_return false;
  }
  bool verified = false;
  // The callable is built in its own statement, so the coroutine frame holds a std::function
  // rather than a lambda type.
  std::function<void()> check = [&] { verified = cache_->verify(key, stored_hash); };
  co_await cpu_->run(std::move(check));
  co_return verified;
}

}  // namespace agent_runtime::auth
