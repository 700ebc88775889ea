#pragma once

// The providers built from credentials that model calls carry themselves, kept so that repeated
// calls with the same credentials share one provider object. An entry is keyed by the provider
// kind, the base URL and the SHA-256 digest of the API key: the key itself lives only in the
// provider object built with it, never in the cache key, a log line or an error. The cache holds
// at most about 256 entries (a new one evicts the least recently used) and forgets entries idle
// for 30 minutes when it is swept. It is the server's, created empty, never stored, and shared by
// every task. Times are whole seconds of a monotonic reading, so setting the system clock back
// cannot keep an entry past its idle limit. It builds nothing itself (inline_route.hpp does).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent_async/clock.hpp"
#include "agent_crypto/digest.hpp"
#include "agent_providers/provider.hpp"
#include "agent_runtime/concurrent/sharded_map.hpp"

namespace agent_runtime::llm {

// What identifies a set of inline credentials; every field takes part in equality and hashing.
struct InlineProviderCacheKey {
  std::string kind;
  std::optional<std::string> base_url;
  // The SHA-256 digest of the API key's bytes.
  agent_crypto::digest::Sha256 key_digest{};

  friend bool operator==(const InlineProviderCacheKey&, const InlineProviderCacheKey&) = default;
};

struct InlineProviderCacheKeyHash {
  std::size_t operator()(const InlineProviderCacheKey& key) const noexcept;
};

struct InlineProviderCacheEntry {
  InlineProviderCacheEntry(std::shared_ptr<agent_providers::Provider> built, std::uint64_t now)
      : provider(std::move(built)), last_used(now) {}
  InlineProviderCacheEntry(const InlineProviderCacheEntry& other)
      : provider(other.provider), last_used(other.last_used.load(std::memory_order_relaxed)) {}
  InlineProviderCacheEntry& operator=(const InlineProviderCacheEntry& other) {
    provider = other.provider;
    last_used.store(other.last_used.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }

  std::shared_ptr<agent_providers::Provider> provider;
  // Whole seconds of the monotonic reading at the entry's last use. A reuse rewrites it under
  // the shard's read lock, hence atomic.
  mutable std::atomic<std::uint64_t> last_used;
};

// Whole seconds of `clock`'s monotonic reading (0 for a reading before the clock's epoch): the
// time base of the cache's stamps and idle times.
[[nodiscard]] std::uint64_t cache_seconds(const agent_async::Clock& clock);

class InlineProviderCache {
 public:
  // The number of entries at which a new one evicts the least recently used.
  static constexpr std::size_t kCapacity = 256;
  // The idle time, in seconds, from which a sweep removes an entry.
  static constexpr std::uint64_t kIdleLimitSeconds = 1800;

  InlineProviderCache() = default;
  InlineProviderCache(const InlineProviderCache&) = delete;
  InlineProviderCache& operator=(const InlineProviderCache&) = delete;

  // The provider cached under `key`, its entry's last use set to `now`; none when there is no
  // such entry. Takes one shard's read lock.
  [[nodiscard]] std::shared_ptr<agent_providers::Provider> find(const InlineProviderCacheKey& key,
                                                                std::uint64_t now) const;

  // Caches `provider` under `key` with last use `now`, replacing an entry of the same key. When
  // the cache holds `kCapacity` entries or more, first removes the one used longest ago (of equal
  // stamps, the first a walk meets). The count and the eviction walk lock one shard at a time, so
  // concurrent insertions may leave slightly more than `kCapacity` entries for a while.
  void insert(InlineProviderCacheKey key, std::shared_ptr<agent_providers::Provider> provider, std::uint64_t now);

  // Removes every entry idle for `kIdleLimitSeconds` or more at `now` (an entry stamped after
  // `now` counts as not idle) and returns how many it removed. Each shard is checked and pruned
  // under its write lock, so an entry reused during the sweep is judged by its new stamp.
  std::size_t sweep(std::uint64_t now);

  // The number of entries, one shard at a time.
  [[nodiscard]] std::size_t size() const { return entries_.size(); }

 private:
  concurrent::ShardedMap<InlineProviderCacheKey, InlineProviderCacheEntry, InlineProviderCacheKeyHash> entries_;
};

}  // namespace agent_runtime::llm
