/*
 * Converts drain windows between milliseconds and a seconds-plus-nanoseconds pair, and resolves
 * the window from the environment. The millisecond variable is tried first, then the seconds
 * variable, then the caller's default. A variable that is unset or not a number is skipped.
 */
#include "agent_cli/shutdown/drain_window.hpp"

#include <optional>
#include <string>

#include "agent_proto/text/white_space.hpp"
#include "agent_runtime/config/environment.hpp"

namespace agent_cli::shutdown {
namespace {

constexpr std::uint64_t kMillisPerSecond = 1000;
constexpr std::uint32_t kNanosPerMilli = 1000000;

// The number held by the variable `name`, or nothing when it is unset or not such a number.
std::optional<std::uint64_t> number_in(const quelmo::EnvironmentLookup& environment, const std::string& name) {
  const std::optional<std::string> value = environment(name);
  if (!value) return std::nullopt;
  return agent_runtime::config::parse_env_unsigned<std::uint64_t>(agent_proto::text::trim_white_space(*value));
}

}  // namespace

DrainWindow DrainWindow::from_millis(std::uint64_t ms) noexcept {
  // For example, 2500 ms becomes 2 seconds and 500000000 nanoseconds.
  return DrainWindow{ms / kMillisPerSecond, static_cast<std::uint32_t>(ms % kMillisPerSecond) * kNanosPerMilli};
}

std::optional<std::uint64_t> DrainWindow::millis_up_to(std::uint64_t limit_ms) const noexcept {
  // Comparing the seconds first keeps seconds*1000 from overflowing; nanoseconds round up, so {1
  // s, 1 ns} gives 1001 ms.
  if (seconds > limit_ms / kMillisPerSecond) return std::nullopt;
  const std::uint64_t ms = seconds * kMillisPerSecond + (nanoseconds + kNanosPerMilli - 1) / kNanosPerMilli;
  if (ms > limit_ms) return std::nullopt;
  return ms;
}

DrainWindow resolve_drain_duration(std::uint64_t default_ms, const quelmo::EnvironmentLookup& environment) {
  if (auto ms = number_in(environment, "QUELMO_CLI_SHUTDOWN_DRAIN_MS")) return DrainWindow::from_millis(*ms);
  if (auto seconds = number_in(environment, "QUELMO_SHUTDOWN_DRAIN_SECS")) return DrainWindow{*seconds, 0};
  return DrainWindow::from_millis(default_ms);
}

}  // namespace agent_cli::shutdown
