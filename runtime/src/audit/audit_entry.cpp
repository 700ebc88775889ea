/*
 * Converts an unsigned millisecond latency to the stored signed value, clamping anything above the
 * int64 maximum to it.
 */
#include "agent_runtime/audit/audit_entry.hpp"

#include <limits>

namespace agent_runtime::audit {

std::int64_t stored_latency(std::uint64_t latency_ms) noexcept {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(latency_ms > kMax ? kMax : latency_ms);
}

}  // namespace agent_runtime::audit
