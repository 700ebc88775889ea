#pragma once

// The run layouts of the server (graph, topology and node plans), kept by the content they were
// derived from, so that runs of the same declarations share one layout instead of each building
// its own. A key stands for that content (preparation.cpp: the SHA-256 digests of the
// declarations' exact texts); a cached layout is never changed, only dropped (the least recently
// used beyond the capacity). Runs that hold a dropped layout keep it until they end. It decides
// nothing about what a key must contain: the caller builds keys that differ whenever the derived
// graphs could.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "agent_dag/execution/run_layout.hpp"

namespace agent_runtime::workflow {

class RunLayoutCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 64;

  // A cache of at most `capacity` layouts (at least 1). Cannot fail.
  explicit RunLayoutCache(std::size_t capacity = kDefaultCapacity);
  RunLayoutCache(const RunLayoutCache&) = delete;
  RunLayoutCache& operator=(const RunLayoutCache&) = delete;

  // The layout cached under `key`, now the most recently used; null when there is none.
  // Thread-safe; never blocks on I/O.
  [[nodiscard]] std::shared_ptr<const agent_dag::execution::RunLayout> find(std::string_view key);

  // Caches `layout` under `key` and returns the layout cached under it from now on: `layout`, or
  // the one another caller put there first. Drops the least recently used layout beyond the
  // capacity. `layout` must not be null. Thread-safe; never blocks on I/O.
  std::shared_ptr<const agent_dag::execution::RunLayout> insert(
      std::string key, std::shared_ptr<const agent_dag::execution::RunLayout> layout);

  // The number of layouts cached. Thread-safe.
  [[nodiscard]] std::size_t size() const;

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const agent_dag::execution::RunLayout>>;
  // Most recently used first.
  using Order = std::list<Entry>;

  std::size_t capacity_;
  mutable std::mutex mutex_;
  Order order_;
  // Keys view the strings of their entries in `order_`, which list nodes keep in place.
  std::unordered_map<std::string_view, Order::iterator> by_key_;
};

}  // namespace agent_runtime::workflow
