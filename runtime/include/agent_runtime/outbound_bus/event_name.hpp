#pragma once

// Names of outbound events: one or more segments joined by ".", each segment made of the ASCII
// letters, the digits, "_" and "-" ('orders.created', "approval_required"). Names are compared
// byte for byte; there is no length limit. Every publish checks its name here; subscriber
// patterns (event_pattern.hpp) use the same segment characters. Pure functions: no state, no
// locks.

#include <expected>
#include <string_view>

#include "agent_proto/error/framework_error.hpp"

namespace agent_runtime::outbound_bus {

// True when `segment` is not empty and holds only the segment characters (A-Z, a-z, 0-9, "_",
// "-"); any other byte, every byte of a non-ASCII character included, makes it false.
[[nodiscard]] bool is_name_segment(std::string_view segment) noexcept;

// Success when `name` is a valid event name. Errors (EVENT_BUS_CONFIG_INVALID, not retryable,
// no details; the texts never quote the name): "event name is empty" for the empty text;
// "event name segment contains illegal character" when a segment is empty (a leading, trailing
// or doubled ".") or holds a character outside the segment characters. Any thread.
[[nodiscard]] std::expected<void, agent_proto::FrameworkError> validate_event_name(std::string_view name);

}  // namespace agent_runtime::outbound_bus
