#pragma once

// A hash map that many threads use at once: the runtime's live tables (the extension registry's
// name tables, the budget caps). The keys are spread over a fixed number of shards, each an
// `std::unordered_map` behind its own reader-writer lock, so operations on different shards never
// wait for each other and readers of one shard only share a lock. Text keys are looked up by
// `std::string_view`, without a copy.
//
// Every operation locks one shard at a time, only for the map operation itself, and hands out
// copies (or runs a caller's function on the value under that lock), so no lock is held once a
// call returns. A walk over the whole map locks the shards one after another: it is consistent
// per shard, not across shards. The map does not know about other maps; an operation that needs
// two maps reads one, lets its lock go, then reads the other.
//
// Functions passed to the map run under a shard lock: they must be short, must not wait, and
// must not call into the same map (the lock is not re-entrant) or take a lock that anyone holds
// while calling into this map.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace agent_runtime::concurrent {

namespace detail {

// The default hash of a key: `std::hash`, except that text keys are hashed as views, so that a
// view of a text finds the entry stored under that text.
template <class Key>
struct ShardedMapHash : std::hash<Key> {};

template <>
struct ShardedMapHash<std::string> {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

}  // namespace detail

template <class Key, class Value, class Hash = detail::ShardedMapHash<Key>, std::size_t kShards = 16>
class ShardedMap {
  static_assert(kShards > 0);
  static constexpr bool kTextKeys = std::is_same_v<Key, std::string> && requires { typename Hash::is_transparent; };

 public:
  // How lookups take a key: text keys as a view, other keys by reference.
  using KeyArg = std::conditional_t<kTextKeys, std::string_view, const Key&>;

  ShardedMap() = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // A copy of the value under `key` (compared exactly), or none.
  [[nodiscard]] std::optional<Value> find(KeyArg key) const {
    return read(key, [](const Value& value) { return value; });
  }

  // What `reader(value)` returns (a value, not a reference) for the value under `key`, or none
  // when there is no such key. `reader` runs under the shard's read lock and should copy out only
  // what the caller needs.
  template <class Reader>
  [[nodiscard]] auto read(KeyArg key, Reader&& reader) const
      -> std::optional<std::invoke_result_t<Reader&, const Value&>> {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    const auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return std::nullopt;
    return std::invoke(reader, std::as_const(it->second));
  }

  [[nodiscard]] bool contains(KeyArg key) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    return shard.entries.contains(key);
  }

  // Stores `value` under `key` when the key is absent and returns true; returns false and
  // changes nothing when it is present. The check and the insert happen under one hold of the
  // shard's write lock, so of several concurrent inserts of one key exactly one succeeds.
  bool try_insert(Key key, Value value) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    return shard.entries.try_emplace(std::move(key), std::move(value)).second;
  }

  // Stores `value` under `key`, replacing any value there; the replaced value is destroyed after
  // the lock is released.
  void insert_or_assign(Key key, Value value) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    const auto [it, inserted] = shard.entries.try_emplace(std::move(key), std::move(value));
    if (!inserted) {
      std::swap(it->second, value);
      lock.unlock();
    }
  }

  // Removes the entry under `key` and returns its value; none when there was none.
  std::optional<Value> erase(KeyArg key) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    const auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return std::nullopt;
    std::optional<Value> removed(std::move(it->second));
    shard.entries.erase(it);
    return removed;
  }

  // Removes the entry under `key` when `should_remove(value)` is true, checked and removed
  // under one hold of the write lock; true when it was removed.
  template <class Predicate>
  bool erase_if(KeyArg key, Predicate&& should_remove) {
    std::optional<Value> removed;
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    const auto it = shard.entries.find(key);
    if (it == shard.entries.end() || !std::invoke(should_remove, std::as_const(it->second))) return false;
    removed.emplace(std::move(it->second));
    shard.entries.erase(it);
    lock.unlock();
    return true;
  }

  // Runs `change(value)` on the value under `key`, under the shard's write lock; false when
  // there is no such key.
  template <class Change>
  bool update(KeyArg key, Change&& change) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    const auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return false;
    std::invoke(change, it->second);
    return true;
  }

  // Runs `change(value)` on the value under `key`, first storing a default-made value there
  // when the key is absent; under one hold of the shard's write lock.
  template <class Change>
  void upsert(Key key, Change&& change) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    std::invoke(change, shard.entries.try_emplace(std::move(key)).first->second);
  }

  // Calls `visit(key, value)` for every entry, one shard at a time under its read lock. No order
  // is defined.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      for (const auto& [key, value] : shard.entries) std::invoke(visit, key, value);
    }
  }

  // Calls `change(key, value)` for every entry, one shard at a time under its write lock.
  template <class Change>
  void for_each_mut(Change&& change) {
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      for (auto& [key, value] : shard.entries) std::invoke(change, std::as_const(key), value);
    }
  }

  // Removes every entry for which `should_remove(key, value)` is true, one shard at a time under
  // its write lock, and returns the removed entries (in no defined order).
  template <class Predicate>
  std::vector<std::pair<Key, Value>> extract_if(Predicate&& should_remove) {
    std::vector<std::pair<Key, Value>> removed;
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      for (auto it = shard.entries.begin(); it != shard.entries.end();) {
        if (std::invoke(should_remove, std::as_const(it->first), std::as_const(it->second))) {
          auto node = shard.entries.extract(it++);
          removed.emplace_back(std::move(node.key()), std::move(node.mapped()));
        } else {
          ++it;
        }
      }
    }
    return removed;
  }

  // A copy of the first entry a walk meets, or none when the map is empty.
  [[nodiscard]] std::optional<std::pair<Key, Value>> first() const {
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      if (!shard.entries.empty()) return *shard.entries.begin();
    }
    return std::nullopt;
  }

  // The number of entries: the sum of the shard sizes, each read under its own lock.
  [[nodiscard]] std::size_t size() const {
    std::size_t total = 0;
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      total += shard.entries.size();
    }
    return total;
  }

 private:
  using KeyEqual = std::conditional_t<kTextKeys, std::equal_to<>, std::equal_to<Key>>;

  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<Key, Value, Hash, KeyEqual> entries;
  };

  Shard& shard_for(KeyArg key) { return shards_[Hash{}(key) % kShards]; }
  const Shard& shard_for(KeyArg key) const { return shards_[Hash{}(key) % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace agent_runtime::concurrent
