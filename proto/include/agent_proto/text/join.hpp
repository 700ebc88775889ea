#pragma once

// Joining texts with a separator: names in messages (" -> ", ", "), paths ("." or "/"), label
// parts. The pieces are inserted as they are; nothing is quoted or escaped.

#include <span>
#include <string>
#include <string_view>

namespace agent_proto::text {

// The pieces in order with `separator` between each two; empty for no pieces. Pure.
[[nodiscard]] std::string join(std::span<const std::string> pieces, std::string_view separator);

}  // namespace agent_proto::text
