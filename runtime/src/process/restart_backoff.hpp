#pragma once

// The delays between the restarts of a supervised extension process. Each entry keeps a current
// backoff that starts at its record's initial value, doubles after every successful restart up
// to the record's maximum, and returns to the initial value whenever a supervision pass finds
// the child running. The delay of one restart is drawn from the current backoff. Arithmetic
// saturates; nothing here arms a timer.

#include <cstdint>

#include "agent_runtime/config/core_sections.hpp"

namespace agent_runtime::process {

// The delay before the next restart. With jitter "full", a uniformly drawn whole number from 0
// to the smaller of `max_backoff_ms` and `current_backoff_ms`, both included, from a generator of
// the calling thread; with "none", `current_backoff_ms` itself, not capped.
[[nodiscard]] std::uint64_t restart_delay_ms(std::uint64_t current_backoff_ms, std::uint64_t max_backoff_ms,
                                             config::RestartBackoffJitter jitter);

// The backoff after a successful restart: twice `current_backoff_ms` (saturating), at most
// `max_backoff_ms`.
[[nodiscard]] std::uint64_t next_backoff_ms(std::uint64_t current_backoff_ms, std::uint64_t max_backoff_ms);

}  // namespace agent_runtime::process
