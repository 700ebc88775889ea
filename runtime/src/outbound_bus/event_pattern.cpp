/*
 * Compiles subscriber patterns once and matches event names against them. compile splits a pattern
 * at dots into literal segments and "*" wildcards, and records a final "**" as a flag rather than
 * as a segment. matches then compares a name's parts position by position, and only literal
 * segments are compared.
 */
#include "agent_runtime/outbound_bus/event_pattern.hpp"

#include <cstddef>

#include "agent_runtime/outbound_bus/event_name.hpp"
#include "outbound_bus/dotted_parts.hpp"

namespace agent_runtime::outbound_bus {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;

std::expected<EventPattern, FrameworkError> EventPattern::compile(std::string_view pattern) {
  const auto refuse = [](const char* message) {
    return std::unexpected(FrameworkError(FrameworkErrorCode::EventBusConfigInvalid, message));
  };
  if (pattern.empty()) return refuse("subscriber pattern is empty");
  const std::vector<std::string_view> parts = split_at_dots(pattern);
  EventPattern compiled;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.empty()) return refuse("subscriber pattern has empty segment");
    if (part == "*") {
      compiled.segments.emplace_back(PatternSegment::AnySegment{});
    } else if (part == "**") {
      if (i + 1 != parts.size()) return refuse("`**` is only allowed as the final pattern segment");
      // Example: "a.*.**" compiles to the segments [a, *] with this flag set.
      compiled.trailing_double_star = true;
    } else if (is_name_segment(part)) {
      compiled.segments.emplace_back(PatternSegment::Literal{std::string(part)});
    } else {
      return refuse("subscriber pattern segment contains illegal character");
    }
  }
  return compiled;
}

bool EventPattern::matches(std::string_view name) const {
  const std::vector<std::string_view> parts = split_at_dots(name);
  // Without "**" the part counts must be equal; with it the name may have extra parts or none. So
  // "a.*.**" matches "a.b" and "a.b.c.d" but not "a", and "**" alone matches every name.
  if (trailing_double_star ? parts.size() < segments.size() : parts.size() != segments.size()) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto* literal = std::get_if<PatternSegment::Literal>(&segments[i]);
    if (literal != nullptr && literal->text != parts[i]) return false;
  }
  return true;
}

}  // namespace agent_runtime::outbound_bus
