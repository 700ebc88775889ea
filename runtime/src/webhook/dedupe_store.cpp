/*
 * Remembers recently seen values per scope so that repeated deliveries can be recognised.
 * check_and_record reports whether a value's SHA-256 digest is already held and unexpired in its
 * scope; if it is not, it records the digest with an expiry of now plus the window. Each scope
 * keeps at most capacity_ entries in arrival order and drops the oldest first. One mutex guards
 * all scopes, and expired entries are purged lazily during checks.
 */
#include "agent_runtime/webhook/dedupe_store.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace agent_runtime::webhook {

namespace {

// `now` + `window`, or the latest instant when that would pass it.
agent_async::WallTime expiry_after(agent_async::WallTime now, std::chrono::seconds window) {
  using Nanoseconds = std::chrono::nanoseconds;
  // room is the distance from now to the latest representable instant, truncated to whole seconds
  // so it can be compared with window without overflow.
  const Nanoseconds room = agent_async::WallTime::max() - now;
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(room);
  // A negative window gives an entry that is already expired at now, so the next check purges it.
  if (window.count() < 0) return now;
  // A window reaching past the clock's range saturates to max instead of overflowing the addition.
  if (window >= limit) return agent_async::WallTime::max();
  return now + std::chrono::duration_cast<Nanoseconds>(window);
}

}  // namespace

// A capacity of 0 is raised to 1, so each scope can hold at least the latest value.
InMemoryDedupeStore::InMemoryDedupeStore(std::size_t capacity, std::shared_ptr<const agent_async::Clock> clock)
    : capacity_(std::max<std::size_t>(capacity, 1)), clock_(std::move(clock)) {}

std::optional<agent_crypto::digest::Sha256> InMemoryDedupeStore::digest_of(const std::string& value) {
  return agent_crypto::digest::sha256(value);
}

agent_async::Task<bool> InMemoryDedupeStore::check_and_record(std::string scope, std::string value,
                                                              std::chrono::seconds window) {
  // Without a digest the value cannot be remembered: the call goes through as a fresh one.
  const auto digest = digest_of(value);
  if (!digest) co_return false;
  const agent_async::WallTime now = clock_->wall_now();
  const agent_async::WallTime expiry = expiry_after(now, window);
  std::lock_guard lock(mutex_);
  std::deque<Entry>& entries = scopes_[std::move(scope)];
  // Expired entries are removed before the lookup, so a value whose expiry has passed counts as
  // new.
  std::erase_if(entries, [now](const Entry& entry) { return entry.expiry <= now; });
  const bool seen = std::any_of(entries.begin(), entries.end(),
                                [&](const Entry& entry) { return entry.digest == *digest; });
  // A repeat leaves the existing entry's expiry unchanged; it is not refreshed.
  if (seen) co_return true;
  // When the scope is full, the oldest entry is evicted; with capacity 1, only the last value is
  // remembered.
  if (entries.size() >= capacity_) entries.pop_front();
  entries.push_back(Entry{*digest, expiry});
  co_return false;
}

agent_async::Task<void> InMemoryDedupeStore::forget(std::string scope, std::string value) {
  const auto digest = digest_of(value);
  if (!digest) co_return;
  std::lock_guard lock(mutex_);
  const auto found = scopes_.find(scope);
  if (found == scopes_.end()) co_return;
  // After this, the next check_and_record with the same value counts as fresh. An emptied scope
  // stays in the map.
  std::erase_if(found->second, [&](const Entry& entry) { return entry.digest == *digest; });
}

std::size_t InMemoryDedupeStore::recorded(const std::string& scope) const {
  std::lock_guard lock(mutex_);
  const auto found = scopes_.find(scope);
  // Counts the entries still held, including expired ones that no check has purged yet.
  return found == scopes_.end() ? 0 : found->second.size();
}

}  // namespace agent_runtime::webhook
