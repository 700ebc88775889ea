#pragma once

// A concurrent map for values that many tasks read at once: the keys are spread over a fixed
// number of shards, each a hash map behind its own reader-writer lock, so readers of different
// keys never wait for each other and readers of one key only share a lock. Lookups hand out
// copies; nothing is handed out by reference, so no lock outlives a call. It has no iteration and
// no removal: the runtime's uses fill it while a component is built and read it afterwards.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace agent_runtime::concurrent {

template <class Key, class Value, class Hash = std::hash<Key>, std::size_t kShards = 16>
class ShardedMap {
  static_assert(kShards > 0);

 public:
  ShardedMap() = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // Sets the value of `key`, replacing an earlier one. Takes the shard's write lock for the one
  // map operation. Thread-safe.
  void insert_or_assign(Key key, Value value) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    shard.entries.insert_or_assign(std::move(key), std::move(value));
  }

  // A copy of the value of `key` (compared exactly), or nothing. Takes the shard's read lock for
  // the one lookup. Thread-safe.
  [[nodiscard]] std::optional<Value> find(const Key& key) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    const auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return std::nullopt;
    return it->second;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<Key, Value, Hash> entries;
  };

  Shard& shard_for(const Key& key) { return shards_[Hash{}(key) % kShards]; }
  const Shard& shard_for(const Key& key) const { return shards_[Hash{}(key) % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace agent_runtime::concurrent
