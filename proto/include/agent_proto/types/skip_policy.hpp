#pragma once

// What becomes of a workflow node when a node before it fails or is skipped and no binding of
// the node handles that failure: it is skipped too (`skip_downstream`), it stays in the run when
// at least one predecessor completed (`skip_optional`), or it is marked completed without
// running (`use_default`). The workflow executor applies it; this is the value and its text.

#include <array>
#include <cstdint>
#include <string_view>

#include "agent_proto/encoding/unit_enum.hpp"

namespace agent_proto {

enum class SkipPolicy : std::uint8_t { skip_downstream, skip_optional, use_default };

template <>
struct encoding::EnumTexts<SkipPolicy> {
  static constexpr std::array<std::string_view, 3> texts{"skip_downstream", "skip_optional", "use_default"};
};

}  // namespace agent_proto
