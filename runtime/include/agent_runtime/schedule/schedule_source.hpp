#pragma once

// Where a stored schedule comes from: declared by an extension when it registers, or created at
// run time with "schedule.create". Written "declared" and "dynamic" in JSON views and in the
// stored schedule rows.

#include <array>
#include <cstdint>
#include <string_view>

#include "agent_proto/encoding/unit_enum.hpp"

namespace agent_runtime::schedule {

enum class ScheduleSource : std::uint8_t { declared, dynamic };

}  // namespace agent_runtime::schedule

template <>
struct agent_proto::encoding::EnumTexts<agent_runtime::schedule::ScheduleSource> {
  static constexpr std::array<std::string_view, 2> texts{"declared", "dynamic"};
};
