#pragma once

// The classes by which tools and workers describe themselves: how much a call costs
// (`CostClass`), how long it takes (`LatencyClass`) and whether repeating a worker's call is
// safe (`IdempotencyPosture`). They are declared values only; the runtime's scheduling and
// retry decisions give them effect.

#include <array>
#include <cstdint>
#include <string_view>

#include "agent_proto/encoding/unit_enum.hpp"

namespace agent_proto {

// A declaration that leaves it out is `cheap`, not `free`.
enum class CostClass : std::uint8_t { free, cheap, moderate, expensive };

template <>
struct encoding::EnumTexts<CostClass> {
  static constexpr std::array<std::string_view, 4> texts{"free", "cheap", "moderate", "expensive"};
};

// A declaration that leaves it out is `seconds`, not `instant`.
enum class LatencyClass : std::uint8_t { instant, seconds, minutes, hours };

template <>
struct encoding::EnumTexts<LatencyClass> {
  static constexpr std::array<std::string_view, 4> texts{"instant", "seconds", "minutes", "hours"};
};

// A worker either declares one of the two or no posture at all.
enum class IdempotencyPosture : std::uint8_t { idempotent, external_side_effect };

template <>
struct encoding::EnumTexts<IdempotencyPosture> {
  static constexpr std::array<std::string_view, 2> texts{"idempotent", "external_side_effect"};
};

}  // namespace agent_proto
