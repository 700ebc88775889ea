/*
 * Thread-safe least-recently-used cache of shared run layouts keyed by string. A list holds the
 * entries most recent first, a map points each key at its list node, and one mutex guards both.
 */
#include "agent_runtime/workflow/run_layout_cache.hpp"

#include <algorithm>

namespace agent_runtime::workflow {

using agent_dag::execution::RunLayout;

// A capacity of 0 is raised to 1.
RunLayoutCache::RunLayoutCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::shared_ptr<const RunLayout> RunLayoutCache::find(std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto found = by_key_.find(key);
  if (found == by_key_.end()) return nullptr;
  // splice moves the hit to the front without invalidating the map's stored iterators.
  order_.splice(order_.begin(), order_, found->second);
  return found->second->second;
}

std::shared_ptr<const RunLayout> RunLayoutCache::insert(std::string key, std::shared_ptr<const RunLayout> layout) {
  std::lock_guard lock(mutex_);
  // An existing key keeps its layout: the one passed in is dropped and the cached one returned.
  if (const auto found = by_key_.find(key); found != by_key_.end()) {
    order_.splice(order_.begin(), order_, found->second);
    return found->second->second;
  }
  order_.emplace_front(std::move(key), std::move(layout));
  by_key_.emplace(order_.front().first, order_.begin());
  // Each call adds at most one entry, so dropping the single oldest keeps the size within
  // capacity.
  if (order_.size() > capacity_) {
    by_key_.erase(order_.back().first);
    order_.pop_back();
  }
  return order_.front().second;
}

std::size_t RunLayoutCache::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

}  // namespace agent_runtime::workflow
