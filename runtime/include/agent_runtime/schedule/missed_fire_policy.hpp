#pragma once

// What the start-up sweep does with the fires of a schedule that fell while the runtime was down:
// skip them, run one, or run each. Written "skip", "run_one" and "run_all" in JSON and in the
// stored schedule rows. The sweep itself lives with the schedule driver.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "agent_proto/encoding/unit_enum.hpp"

namespace agent_runtime::schedule {

enum class MissedFirePolicy : std::uint8_t { skip, run_one, run_all };

// MissedFirePolicy::parse
//
// Returns the policy whose written form is exactly `text` (same case, nothing trimmed: "Skip",
// " skip", "run-all" and the empty text give nothing). Callers word the refusal themselves. Pure.
[[nodiscard]] std::optional<MissedFirePolicy> parse_missed_fire_policy(std::string_view text);

}  // namespace agent_runtime::schedule

template <>
struct agent_proto::encoding::EnumTexts<agent_runtime::schedule::MissedFirePolicy> {
  static constexpr std::array<std::string_view, 3> texts{"skip", "run_one", "run_all"};
};
