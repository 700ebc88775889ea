#pragma once

// Where a presented API key is checked against a stored hash during authentication. argon2id
// takes tens of milliseconds of computing and blocks its thread, so every check runs on the CPU
// pool, never on an I/O thread. Checks of pairs the verification cache does not know (where a
// flood of wrong keys lands, as failures are never cached) take at most half of that pool's
// threads at once (its one thread on a pool of one), so such a flood leaves the other half to the
// pool's other work (large frames, schemas) and cannot stall it. The server makes one verifier, shared by every
// connection, so the bound holds for the whole process. The verifier consults the cache first, on
// the caller's thread: a key verified recently is accepted at once, and one whose success has
// gone stale is checked again without waiting for a turn, so a flood of wrong keys (which only
// ever wait for turns) never holds up a client whose key is known.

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
  // The most checks of unknown pairs that run at once on a CPU pool of `cpu_threads` threads:
  // half of them, at least one.
  [[nodiscard]] static constexpr std::size_t max_concurrent_checks(std::size_t cpu_threads) noexcept {
    return cpu_threads / 2 > 0 ? cpu_threads / 2 : 1;
  }

  // A verifier over the server's verification cache and CPU pool; both must be non-null and are
  // shared with their other users. Its bound is `max_concurrent_checks` of the pool's size.
  KeyVerifier(std::shared_ptr<agent_auth::verify_cache::VerifyCache> cache,
              std::shared_ptr<agent_async::BlockingPool> cpu);

  KeyVerifier(const KeyVerifier&) = delete;
  KeyVerifier& operator=(const KeyVerifier&) = delete;

  // Whether `key` matches `stored_hash`, as `VerifyCache::verify` answers it (from the cache
  // while a success is fresh, by argon2id otherwise; a hash that cannot be read is no match).
  // A pair the cache holds as fresh is answered at once; one it holds as stale is checked on the
  // CPU pool at once. A pair it does not know waits, without blocking its thread, until fewer
  // than `max_concurrent_checks` such checks run, then is checked on the CPU pool. Resumes on
  // the caller's executor. False when the wait for a turn is cancelled through the awaiting
  // coroutine's cancellation slot. `key` must stay alive until the call completes. Thread-safe;
  // call it from a coroutine on an io_context.
  [[nodiscard]] agent_async::Task<bool> verify(const agent_auth::key::ApiKeyPlaintext& key, std::string stored_hash);

 private:
  std::shared_ptr<agent_auth::verify_cache::VerifyCache> cache_;
  std::shared_ptr<agent_async::BlockingPool> cpu_;
  agent_async::Semaphore turns_;
};

}  // namespace agent_runtime::auth
