#pragma once

// The in-process form shared by the stores keyed by (tenant id, name): one hash map from the key
// to the entry behind one reader-writer lock. It keeps at most one entry per key, hands out deep
// copies only, lists in byte order of (tenant id, name) and stamps the last firing time. It
// checks nothing about an entry beyond its key, expires nothing and keeps nothing on disk.
//
// `Entry` is a plain value with the public fields `tenant_id` and `name` (texts) and
// `last_fired_at` (an optional `agent_proto::time::Timestamp`).
//
// Every member is thread-safe and never blocks on anything but the lock, which is held only for
// the map operation itself (no call out, no wait); so callers on the I/O threads may use it.

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <numeric>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent_proto/time/timestamp.hpp"
#include "agent_runtime/tenant_store/tenant_key.hpp"

namespace agent_runtime::tenant_store {

template <class Entry>
class InMemoryTenantStore {
 public:
  // Stores `entry` under (entry.tenant_id, entry.name) and returns it, when no entry holds that
  // key; returns nothing and changes nothing otherwise. The check and the insert happen under
  // one hold of the write lock, so of two concurrent inserts of one key exactly one succeeds.
  [[nodiscard]] std::optional<Entry> insert_new(Entry entry) {
    TenantKey key{entry.tenant_id, entry.name};
    std::unique_lock lock(mutex_);
    const auto [it, inserted] = entries_.try_emplace(std::move(key), entry);
    if (!inserted) return std::nullopt;
    return entry;
  }

  // A copy of the entry under `key`, or nothing.
  [[nodiscard]] std::optional<Entry> find(const TenantKey& key) const {
    std::shared_lock lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  // Copies of the entries of `tenant_id`, or of every tenant when none is given, ordered by
  // tenant id and then name, byte by byte, ascending. The sort runs after the lock is released.
  [[nodiscard]] std::vector<Entry> list(const std::optional<std::string>& tenant_id) const {
    std::vector<Entry> copies;
    {
      std::shared_lock lock(mutex_);
      copies.reserve(tenant_id ? 0 : entries_.size());
      for (const auto& [key, entry] : entries_) {
        if (!tenant_id || key.tenant_id == *tenant_id) copies.push_back(entry);
      }
    }
    // Sorting positions and moving each entry once costs less than sorting the entries.
    std::vector<std::size_t> order(copies.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&copies](std::size_t a, std::size_t b) {
      if (const auto by_tenant = copies[a].tenant_id <=> copies[b].tenant_id; by_tenant != 0) return by_tenant < 0;
      return copies[a].name < copies[b].name;
    });
    std::vector<Entry> sorted;
    sorted.reserve(copies.size());
    for (const std::size_t position : order) sorted.push_back(std::move(copies[position]));
    return sorted;
  }

  // Removes the entry under `key`; true when there was one.
  bool erase(const TenantKey& key) {
    std::unique_lock lock(mutex_);
    return entries_.erase(key) > 0;
  }

  // Sets `last_fired_at` of the entry under `key` to `at` (earlier or later than before); a key
  // without an entry changes nothing. Nothing else of the entry changes.
  void touch_last_fired(const TenantKey& key, agent_proto::time::Timestamp at) {
    std::unique_lock lock(mutex_);
    const auto it = entries_.find(key);
    if (it != entries_.end()) it->second.last_fired_at = at;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<TenantKey, Entry, TenantKeyHash> entries_;
};

}  // namespace agent_runtime::tenant_store
