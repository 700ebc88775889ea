/*
 * Remembers which (API key, stored hash) pairs passed a full hash check, so repeated checks can
 * skip the costly argon2 work while the success is recent. A pair is keyed by the SHA-256 of the
 * key text together with the stored hash text, and entries are kept in least-recently-used order
 * under one mutex. `verify` answers from a fresh entry or falls back to `hash::verify_key`,
 * recording only successes. `standing` reports fresh, stale or unknown without ever running the
 * full check. The lookup and the store each take the lock separately, so the slow verification
 * runs unlocked.
 */
#include "agent_auth/verify_cache.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "agent_auth/hash.hpp"
#include "agent_crypto/digest.hpp"

namespace agent_auth::verify_cache {
namespace {

using Digest = agent_crypto::digest::Sha256;
using agent_crypto::digest::sha256;

// Seconds at or above the clock duration's maximum clamp to `Duration::max()` instead of
// overflowing the cast; for example, a TTL of `UINT64_MAX` means entries never expire in practice.
VerifyCache::Clock::duration saturating_seconds(std::uint64_t seconds) {
  using Duration = VerifyCache::Clock::duration;
  constexpr auto kMaxSeconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count());
  if (seconds >= kMaxSeconds) return Duration::max();
  return std::chrono::duration_cast<Duration>(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

}  // namespace

struct VerifyCache::State {
  // A cached pair: the SHA-256 of the presented key's text and the stored hash text.
  struct CacheKey {
    Digest key_digest{};
    std::string stored_hash;

    friend bool operator==(const CacheKey&, const CacheKey&) = default;
  };

  struct CacheKeyHash {
    std::size_t operator()(const CacheKey& key) const noexcept {
      // The digest is uniformly distributed already; mix in the stored hash for pairs of one key.
      std::size_t head = 0;
      // Takes the first `sizeof(size_t)` bytes of the digest as the hash head.
      std::memcpy(&head, key.key_digest.data(), sizeof head);
      return head ^ std::hash<std::string>{}(key.stored_hash);
    }
  };

  struct Entry {
    CacheKey key;
    Clock::time_point verified_at;
  };

  // Capacity is clamped to at least one. With zero, `index.size() >= capacity` would always hold
  // and `store` would try to evict from an empty list.
  State(std::size_t capacity_, Clock::duration ttl_, Now now_)
      : capacity(std::max<std::size_t>(capacity_, 1)), ttl(ttl_), now(std::move(now_)) {}

  const std::size_t capacity;
  const Clock::duration ttl;
  const Now now;

  mutable std::mutex mutex;
  // Most recently used first.
  std::list<Entry> order;
  // Maps each key to its node in `order`. List iterators stay valid across `splice` and across
  // other insertions and erasures, so these stored iterators remain usable.
  std::unordered_map<CacheKey, std::list<Entry>::iterator, CacheKeyHash> index;

  // The instant of the pair's last success, made the most recently used entry; none when absent.
  std::optional<Clock::time_point> touch(const CacheKey& key) {
    const std::lock_guard lock(mutex);
    const auto found = index.find(key);
    if (found == index.end()) return std::nullopt;
    // Moving the node to the front marks it most recently used without copying it or invalidating
    // the iterator in `index`.
    order.splice(order.begin(), order, found->second);
    return found->second->verified_at;
  }

  void store(CacheKey key, Clock::time_point at) {
    const std::lock_guard lock(mutex);
    if (const auto found = index.find(key); found != index.end()) {
      // A re-verified pair only has its instant renewed and is moved to the front, so duplicates
      // never grow the cache.
      found->second->verified_at = at;
      order.splice(order.begin(), order, found->second);
      return;
    }
    if (index.size() >= capacity) {
      // The index entry is erased using the back node's key before `pop_back` destroys that key.
      index.erase(order.back().key);
      order.pop_back();
    }
    order.push_front(Entry{key, at});
    // The key is copied into the list entry first, then moved into the index, so each container
    // holds its own copy.
    index.emplace(std::move(key), order.begin());
  }
};

VerifyCache::VerifyCache(std::size_t capacity, Clock::duration ttl, Now now)
    : state_(std::make_unique<State>(capacity, ttl, std::move(now))) {}

VerifyCache::~VerifyCache() = default;

std::shared_ptr<VerifyCache> VerifyCache::create(std::size_t capacity, std::uint64_t ttl_secs, Now now) {
  return std::shared_ptr<VerifyCache>(new VerifyCache(capacity, saturating_seconds(ttl_secs), std::move(now)));
}

bool VerifyCache::verify(const key::ApiKeyPlaintext& key, std::string_view stored_hash) {
  auto digest = sha256(key.secret().expose());
  // Without a digest the pair cannot be cached; it is still checked in full.
  if (!digest) {
    const auto verified = hash::verify_key(key, stored_hash);
    return verified.has_value() && *verified;
  }
  State::CacheKey cache_key{*digest, std::string(stored_hash)};

  if (const auto verified_at = state_->touch(cache_key)) {
    // The comparison is strict, so an entry exactly `ttl` old counts as stale, and a TTL of zero
    // always forces recomputation. A stale hit falls through to the full check.
    if (state_->now() - *verified_at < state_->ttl) return true;
  }
  const auto verified = hash::verify_key(key, stored_hash);
  if (!verified.has_value() || !*verified) return false;
  // The time is read after the slow verification, so the entry's age counts from when the check
  // finished. Failed or erroring checks never reach this store.
  state_->store(std::move(cache_key), state_->now());
  return true;
}

VerifyCache::Standing VerifyCache::standing(const key::ApiKeyPlaintext& key, std::string_view stored_hash) {
  auto digest = sha256(key.secret().expose());
  if (!digest) return Standing::unknown;
  // `touch` also promotes the entry to most recently used, so merely asking about standing affects
  // eviction order.
  const auto verified_at = state_->touch(State::CacheKey{*digest, std::string(stored_hash)});
  if (!verified_at) return Standing::unknown;
  return state_->now() - *verified_at < state_->ttl ? Standing::fresh : Standing::stale;
}

std::size_t VerifyCache::size() const {
  const std::lock_guard lock(state_->mutex);
  return state_->index.size();
}

}  // namespace agent_auth::verify_cache
