#pragma once

// How long `quelmo start` waits for workflow runs in flight once a shutdown signal has arrived:
// "QUELMO_CLI_SHUTDOWN_DRAIN_MS" (milliseconds), else "QUELMO_SHUTDOWN_DRAIN_SECS" (seconds),
// else the configured `timeouts.cli_shutdown_drain_ms`. The variables are read when the window is
// resolved, so values loaded from the ".env" file count. Nothing is logged here.

#include <cstdint>
#include <optional>

#include "agent_cli/environment.hpp"

namespace agent_cli::shutdown {

// A drain window: whole seconds and the nanoseconds beyond them (below 1e9). Zero means no
// drain. Wide enough for any value of either variable.
struct DrainWindow {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  // A window of `ms` milliseconds.
  [[nodiscard]] static DrainWindow from_millis(std::uint64_t ms) noexcept;

  [[nodiscard]] bool is_zero() const noexcept { return seconds == 0 && nanoseconds == 0; }
  // The window in milliseconds, or nothing when it is longer than `limit_ms`.
  [[nodiscard]] std::optional<std::uint64_t> millis_up_to(std::uint64_t limit_ms) const noexcept;

  friend bool operator==(const DrainWindow&, const DrainWindow&) = default;
};

// The drain window. Each variable counts when `environment` gives it a value that, trimmed of
// white space at both ends, is an unsigned decimal number fitting 64 bits (digits, optionally
// after one "+"); any other value counts as unset. "QUELMO_CLI_SHUTDOWN_DRAIN_MS" wins over
// "QUELMO_SHUTDOWN_DRAIN_SECS"; without either the window is `default_ms` milliseconds. Never
// fails.
[[nodiscard]] DrainWindow resolve_drain_duration(std::uint64_t default_ms, const quelmo::EnvironmentLookup& environment);

}  // namespace agent_cli::shutdown
