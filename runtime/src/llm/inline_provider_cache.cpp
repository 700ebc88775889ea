/*
 * Caches inline providers under a key of API-key digest, provider kind and base URL. Each entry is
 * stamped with the monotonic second of its last use. find refreshes that stamp on a hit, and
 * insert evicts the entry with the oldest stamp once kCapacity is reached. sweep drops entries
 * idle for kIdleLimitSeconds or more.
 */
#include "agent_runtime/llm/inline_provider_cache.hpp"

#include <chrono>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

namespace agent_runtime::llm {

std::size_t InlineProviderCacheKeyHash::operator()(const InlineProviderCacheKey& key) const noexcept {
  // The digest is uniformly distributed already; the kind and the URL separate the entries of
  // one key.
  std::size_t hash = 0;
  // The digest's leading bytes seed the hash.
  std::memcpy(&hash, key.key_digest.data(), sizeof hash);
  const auto mix = [&hash](std::string_view text) {
    // Mixes each string's hash into the running value with the golden-ratio constant and shifts;
    // an absent base URL mixes nothing.
    hash ^= std::hash<std::string_view>{}(text) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  };
  mix(key.kind);
  if (key.base_url) mix(*key.base_url);
  return hash;
}

std::uint64_t cache_seconds(const agent_async::Clock& clock) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic_now().time_since_epoch());
  // A negative count since the clock's epoch is clamped to 0.
  return seconds.count() < 0 ? 0 : static_cast<std::uint64_t>(seconds.count());
}

std::shared_ptr<agent_providers::Provider> InlineProviderCache::find(const InlineProviderCacheKey& key,
                                                                     std::uint64_t now) const {
  auto found = entries_.read(key, [now](const InlineProviderCacheEntry& entry) {
    // Each hit refreshes the entry's stamp to now, which is what keeps a busy entry away from
    // eviction and sweeps.
    entry.last_used.store(now, std::memory_order_relaxed);
    return entry.provider;
  });
  return found ? std::move(*found) : nullptr;
}

void InlineProviderCache::insert(InlineProviderCacheKey key, std::shared_ptr<agent_providers::Provider> provider,
                                 std::uint64_t now) {
  // One entry is evicted whenever the cache is full, even when the key being inserted is already
  // present. Among equal oldest stamps the first one visited goes.
  if (entries_.size() >= kCapacity) {
    std::optional<InlineProviderCacheKey> oldest;
    std::uint64_t oldest_stamp = 0;
    entries_.for_each([&](const InlineProviderCacheKey& candidate, const InlineProviderCacheEntry& entry) {
      const std::uint64_t stamp = entry.last_used.load(std::memory_order_relaxed);
      if (!oldest || stamp < oldest_stamp) {
        oldest = candidate;
        oldest_stamp = stamp;
      }
    });
    if (oldest) static_cast<void>(entries_.erase(*oldest));
  }
  entries_.insert_or_assign(std::move(key), InlineProviderCacheEntry(std::move(provider), now));
}

std::size_t InlineProviderCache::sweep(std::uint64_t now) {
  const auto removed = entries_.extract_if([now](const InlineProviderCacheKey&, const InlineProviderCacheEntry& entry) {
    const std::uint64_t stamp = entry.last_used.load(std::memory_order_relaxed);
    // A stamp later than now, written by a concurrent find, counts as idle zero rather than
    // underflowing.
    const std::uint64_t idle = stamp > now ? 0 : now - stamp;
    return idle >= kIdleLimitSeconds;
  });
  return removed.size();
}

}  // namespace agent_runtime::llm
