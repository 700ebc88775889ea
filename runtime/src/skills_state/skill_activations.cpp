/*
 * Tracks which skills are active, oldest activation first, with a token estimate for each. When a
 * recorded activation pushes the summed estimates past a budget, the oldest other skills are
 * evicted. `record` and `list` share `order_` and `estimates_` under `mutex_`.
 */
#include "agent_runtime/skills_state/skill_activations.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace agent_runtime::skills_state {

namespace {

constexpr std::uint64_t kMaxTotal = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// A quarter of the byte count, rounded down but never below 1: 10 bytes give 2, and 3 bytes give
// 1.
std::uint64_t estimate_body_tokens(std::string_view body) noexcept {
  const std::uint64_t quarter = body.size() / 4;
  return quarter == 0 ? 1 : quarter;
}

std::vector<std::string> SkillActivations::record(std::string name, std::uint64_t estimate, std::uint64_t budget) {
  std::vector<std::string> evicted;
  std::lock_guard lock(mutex_);
  std::erase(order_, name);
  order_.push_back(name);
  estimates_.insert_or_assign(name, estimate);
  // A zero budget means no limit, so nothing is evicted.
  if (budget == 0) return evicted;

  std::uint64_t total = 0;
  for (const auto& [skill, tokens] : estimates_) {
    // A sum past the 64-bit range is over any budget; it saturates instead of wrapping.
    total = tokens > kMaxTotal - total ? kMaxTotal : total + tokens;
  }
  std::size_t index = 0;
  while (total > budget && index < order_.size()) {
    // The name just recorded is skipped, so it is never evicted and the total may stay above the
    // budget.
    if (order_[index] == name) {
      ++index;
      continue;
    }
    const auto found = estimates_.find(order_[index]);
    const std::uint64_t tokens = found == estimates_.end() ? 0 : found->second;
    if (found != estimates_.end()) estimates_.erase(found);
    total = tokens > total ? 0 : total - tokens;
    evicted.push_back(std::move(order_[index]));
    // Erasing shifts the next entry into `index`, so `index` is not advanced after an eviction.
    order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(index));
  }
  return evicted;
}

std::vector<std::string> SkillActivations::list() const {
  std::lock_guard lock(mutex_);
  return order_;
}

}  // namespace agent_runtime::skills_state
