#pragma once

// Durations from outside (a request's milliseconds, a back-off, a configured time limit) made
// safe to arm a timer with: saturated at about a hundred years, so that adding one to the present
// instant can never overflow the steady clock. No timer is armed with an unchecked value.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace agent_async {

// The longest duration a timer is armed with: 100 years of 365 days, in milliseconds.
inline constexpr std::uint64_t kMaxTimerMs = 100ULL * 365 * 24 * 60 * 60 * 1000;

// `ms` milliseconds, at most `kMaxTimerMs`. Cannot fail.
[[nodiscard]] constexpr std::chrono::milliseconds timer_ms(std::uint64_t ms) noexcept {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, kMaxTimerMs)));
}

// The instant `ms` milliseconds (saturated as above) after `from`.
[[nodiscard]] inline std::chrono::steady_clock::time_point deadline_after(
    std::uint64_t ms, std::chrono::steady_clock::time_point from = std::chrono::steady_clock::now()) noexcept {
  return from + timer_ms(ms);
}

}  // namespace agent_async
