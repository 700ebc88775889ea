#include "agent_runtime/auth/key_verifier.hpp"

#include <functional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace agent_runtime::auth {

KeyVerifier::KeyVerifier(std::shared_ptr<agent_auth::verify_cache::VerifyCache> cache,
                         std::shared_ptr<agent_async::BlockingPool> blocking)
    : cache_(std::move(cache)), blocking_(std::move(blocking)), turns_(kMaxConcurrentChecks) {}

agent_async::Task<bool> KeyVerifier::verify(const agent_auth::key::ApiKeyPlaintext& key, std::string stored_hash) {
  // A key verified recently needs no argon2id, so it takes no turn: wrong keys being checked
  // never hold up a client whose key is known.
  if (cache_->is_fresh(key, stored_hash)) co_return true;
  auto turn = co_await turns_.acquire();
  if (!turn) co_return false;
  bool verified = false;
  // The callable is built in its own statement, so the coroutine frame holds a std::function
  // rather than a lambda type.
  std::function<void()> check = [&] { verified = cache_->verify(key, stored_hash); };
  co_await blocking_->run(std::move(check));
  co_return verified;
}

}  // namespace agent_runtime::auth
