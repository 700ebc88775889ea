/*
 * Keeps up to capacity compile results keyed by schema, most recently used first, behind one
 * mutex. entries_ is the recency list and by_hash_ maps value_hash to positions in it. Failed
 * compiles are stored and returned the same way as successful ones.
 */
#include "agent_proto/schema/validator_cache.hpp"

#include <algorithm>
#include <optional>

#include "agent_proto/json/exact_equal.hpp"
#include "value_compare.hpp"

namespace agent_proto::schema {

ValidatorCache::ValidatorCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::expected<Validator, std::string> ValidatorCache::get(const Json& schema) {
  // Exactly equal schemas are equal by value too, so they share a hash.
  const std::size_t hash = detail::value_hash(schema);
  {
    std::lock_guard lock(mutex_);
    const auto [first, last] = by_hash_.equal_range(hash);
    for (auto candidate = first; candidate != last; ++candidate) {
      if (!json::exact_equal(candidate->second->schema, schema)) continue;
      // A hit moves to the front, so eviction always removes the least recently used entry.
      entries_.splice(entries_.begin(), entries_, candidate->second);
      return entries_.front().compiled;
    }
  }
  // Compiled without the lock held. Another thread may store the same schema meanwhile, so the
  // lookup is repeated and an existing entry wins.
  auto compiled = Validator::compile(schema);
  std::lock_guard lock(mutex_);
  const auto [first, last] = by_hash_.equal_range(hash);
  for (auto candidate = first; candidate != last; ++candidate) {
    if (json::exact_equal(candidate->second->schema, schema)) return candidate->second->compiled;
  }
  entries_.push_front(Entry{schema, compiled});
  by_hash_.emplace(hash, entries_.begin());
  if (entries_.size() > capacity_) {
    const auto oldest = std::prev(entries_.end());
    // The index entry pointing at the oldest node is erased before pop_back invalidates that
    // iterator.
    const auto [from, to] = by_hash_.equal_range(detail::value_hash(oldest->schema));
    for (auto entry = from; entry != to; ++entry) {
      if (entry->second == oldest) {
        by_hash_.erase(entry);
        break;
      }
    }
    entries_.pop_back();
  }
  return compiled;
}

std::size_t ValidatorCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace agent_proto::schema
