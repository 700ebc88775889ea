/*
 * Validates event names: a name must be non-empty, and each of its dot-separated segments may hold
 * only ASCII letters, digits, "_" or "-". Any failure is reported as EventBusConfigInvalid.
 */
#include "agent_runtime/outbound_bus/event_name.hpp"

#include <algorithm>

#include "outbound_bus/dotted_parts.hpp"

namespace agent_runtime::outbound_bus {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;

bool is_name_segment(std::string_view segment) noexcept {
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  return !segment.empty() && std::all_of(segment.begin(), segment.end(), allowed);
}

std::expected<void, FrameworkError> validate_event_name(std::string_view name) {
  if (name.empty()) {
    return std::unexpected(FrameworkError(FrameworkErrorCode::EventBusConfigInvalid, "event name is empty"));
  }
  // Every segment that split_at_dots yields must pass is_name_segment, which also refuses an empty
  // segment.
  for (const std::string_view segment : split_at_dots(name)) {
    if (!is_name_segment(segment)) {
      return std::unexpected(
          FrameworkError(FrameworkErrorCode::EventBusConfigInvalid, "event name segment contains illegal character"));
    }
  }
  return {};
}

}  // namespace agent_runtime::outbound_bus
