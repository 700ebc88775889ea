/*
 * Computes restart delays and the growth of the restart backoff. One function draws or returns the
 * wait from the current backoff; the other doubles the backoff toward the maximum without
 * overflowing.
 */
#include "process/restart_backoff.hpp"

#include <algorithm>
#include <limits>
#include <random>

namespace agent_runtime::process {

std::uint64_t restart_delay_ms(std::uint64_t current_backoff_ms, std::uint64_t max_backoff_ms,
                               config::RestartBackoffJitter jitter) {
  if (jitter == config::RestartBackoffJitter::none) return current_backoff_ms;
  // With any jitter but none, the draw stays within the smaller bound; e.g. current 8000 and max
  // 5000 give a delay from 0 to 5000.
  const std::uint64_t cap = std::min(max_backoff_ms, current_backoff_ms);
  if (cap == 0) return 0;
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::uint64_t>(0, cap)(generator);
}

std::uint64_t next_backoff_ms(std::uint64_t current_backoff_ms, std::uint64_t max_backoff_ms) {
  const std::uint64_t doubled = current_backoff_ms > std::numeric_limits<std::uint64_t>::max() / 2
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : current_backoff_ms * 2;
  return std::min(doubled, max_backoff_ms);
}

}  // namespace agent_runtime::process
