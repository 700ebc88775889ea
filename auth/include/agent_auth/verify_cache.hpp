#pragma once

// The cache of successful API-key verifications: a bounded map, least recently used entry
// evicted first, from (presented key, stored hash) to the instant the pair last verified. A pair
// that verified less than the time to live ago is accepted without recomputing argon2id, so a
// client that reconnects often pays the cost at most once per time to live. Failures are never
// cached. Entries are keyed by the SHA-256 of the key beside the stored hash text, so no clear
// key is kept. Entries never expire by themselves: a stale one stays until it is refreshed or
// evicted, and is simply not trusted.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "agent_auth/key.hpp"

namespace agent_auth::verify_cache {

class VerifyCache {
 public:
  using Clock = std::chrono::steady_clock;
  // The source of the current instant; the monotonic clock unless a test supplies another.
  using Now = std::function<Clock::time_point()>;

  // A cache holding at most `capacity` entries (0 counts as 1) that trusts an entry for
  // `ttl_secs` whole seconds; a time to live longer than the clock can hold is the longest it
  // can. `now` must be callable from any thread. Shared by every connection task.
  [[nodiscard]] static std::shared_ptr<VerifyCache> create(std::size_t capacity, std::uint64_t ttl_secs,
                                                           Now now = Clock::now);

  ~VerifyCache();
  VerifyCache(const VerifyCache&) = delete;
  VerifyCache& operator=(const VerifyCache&) = delete;

  // True when `key` matches `stored_hash`: at once when the pair is cached and its age is
  // strictly less than the time to live (the lookup makes it the most recently used entry);
  // otherwise by `hash::verify_key`, and a success is then stored with the current instant,
  // evicting the least recently used entry when the cache is full. False when the key does not
  // match and on every error of `verify_key` (malformed stored hash, invalid cost); nothing is
  // stored then, and a stale entry for the pair stays as it was. The lock is held only for the
  // lookup and the store, never during argon2id, which blocks the caller: call it from the
  // blocking pool. Thread-safe; two simultaneous misses for one pair both compute.
  [[nodiscard]] bool verify(const key::ApiKeyPlaintext& key, std::string_view stored_hash);

  // What the cache knows of a pair without computing argon2id.
  enum class Standing {
    fresh,    // cached, and its age is strictly less than the time to live: `verify` accepts it
    stale,    // cached, but too old: `verify` checks it again by argon2id
    unknown,  // never verified, or evicted since
  };

  // The pair's standing, as `verify` would find it (the lookup makes a cached pair the most
  // recently used entry). Never computes argon2id: one SHA-256 and a lookup, cheap enough for an
  // I/O thread. Thread-safe.
  [[nodiscard]] Standing standing(const key::ApiKeyPlaintext& key, std::string_view stored_hash);

  // The number of entries held, fresh and stale. Thread-safe.
  [[nodiscard]] std::size_t size() const;

 private:
  struct State;
  VerifyCache(std::size_t capacity, Clock::duration ttl, Now now);

  std::unique_ptr<State> state_;
};

}  // namespace agent_auth::verify_cache
