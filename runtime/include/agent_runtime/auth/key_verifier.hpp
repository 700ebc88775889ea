#pragma once

// Where a presented API key is checked against a stored hash during authentication. argon2id
// takes tens of milliseconds and blocks its thread, so every check runs on the blocking pool,
// never on an I/O thread, and at most four run at once: a flood of wrong keys (never cached)
// then occupies four pool threads at most and cannot starve storage work or stall other
// connections. The server makes one verifier, shared by every connection, so the bound holds
// for the whole process. Successful checks are remembered by the verification cache, which the
// verifier consults first, on the caller's thread: a key verified recently is accepted at once,
// and one whose success has gone stale is checked again without waiting for a turn, so a flood
// of wrong keys (which only ever wait for turns) never holds up a client whose key is known.

#include <cstddef>
#include <memory>
#include <string>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/semaphore.hpp"
#include "agent_async/task.hpp"
#include "agent_auth/key.hpp"
#include "agent_auth/verify_cache.hpp"

namespace agent_runtime::auth {

class KeyVerifier {
 public:
  // The most checks that run at once.
  static constexpr std::size_t kMaxConcurrentChecks = 4;

  // A verifier over the server's verification cache and blocking pool; both must be non-null
  // and are shared with their other users.
  KeyVerifier(std::shared_ptr<agent_auth::verify_cache::VerifyCache> cache,
              std::shared_ptr<agent_async::BlockingPool> blocking);

  KeyVerifier(const KeyVerifier&) = delete;
  KeyVerifier& operator=(const KeyVerifier&) = delete;

  // Whether `key` matches `stored_hash`, as `VerifyCache::verify` answers it (from the cache
  // while a success is fresh, by argon2id otherwise; a hash that cannot be read is no match).
  // A pair the cache holds as fresh is answered at once; one it holds as stale is checked on the
  // blocking pool at once. A pair it does not know waits, without blocking its thread, until
  // fewer than four such checks run, then is checked on the blocking pool. Resumes on the
  // caller's executor. False when the wait for a turn is
  // cancelled through the awaiting coroutine's cancellation slot. `key` must stay alive until
  // the call completes. Thread-safe; call it from a coroutine on an io_context.
  [[nodiscard]] agent_async::Task<bool> verify(const agent_auth::key::ApiKeyPlaintext& key, std::string stored_hash);

 private:
  std::shared_ptr<agent_auth::verify_cache::VerifyCache> cache_;
  std::shared_ptr<agent_async::BlockingPool> blocking_;
  agent_async::Semaphore turns_;
};

}  // namespace agent_runtime::auth
