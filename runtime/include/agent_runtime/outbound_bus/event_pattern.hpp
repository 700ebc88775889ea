#pragma once

// A compiled subscriber pattern: the dotted pattern an event subscriber declares to select the
// outbound events delivered to it ('orders.*', 'orders.**'). Each segment is a literal of the
// event-name segment characters, "*" for any one segment, or, as the last segment only, "**" for
// zero or more further segments. The registry compiles every declared pattern once, when the
// extension registers, refusing a bad one and keeping the compiled form that the bus matches each
// event with. Compiling and matching are pure: no state, no locks, any thread.

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_proto/error/framework_error.hpp"

namespace agent_runtime::outbound_bus {

namespace pattern_segment {

// A segment that matches exactly its own text.
struct Literal {
  std::string text;
  friend bool operator==(const Literal&, const Literal&) = default;
};

// "*": matches any one segment, the empty one included.
struct AnySegment {
  friend bool operator==(const AnySegment&, const AnySegment&) = default;
};

}  // namespace pattern_segment

struct PatternSegment : std::variant<pattern_segment::Literal, pattern_segment::AnySegment> {
  using Literal = pattern_segment::Literal;
  using AnySegment = pattern_segment::AnySegment;
  using variant::variant;
};

struct EventPattern {
  // One entry per pattern segment, in pattern order, except a final "**".
  std::vector<PatternSegment> segments;
  // True when the pattern's last segment is "**".
  bool trailing_double_star = false;

  // The pattern `pattern` compiled. The segments (split at every ".") are examined from the
  // left and the first bad one decides the error. Errors (EVENT_BUS_CONFIG_INVALID, not
  // retryable, no details, the pattern never quoted): "subscriber pattern is empty";
  // "subscriber pattern has empty segment"; "`**` is only allowed as the final pattern
  // segment"; "subscriber pattern segment contains illegal character" for a segment other than
  // "*" and "**" that holds a character outside the event-name segment characters ('a*',
  // '***').
  [[nodiscard]] static std::expected<EventPattern, agent_proto::FrameworkError> compile(std::string_view pattern);

  // True when the pattern selects `name`. The name is split at every "." keeping empty parts and
  // is not validated: without a trailing "**" it needs exactly as many parts as there are
  // segments, with one at least as many; each "*" accepts any part, each literal only an equal
  // part (byte for byte); parts beyond the segments are not looked at.
  [[nodiscard]] bool matches(std::string_view name) const;

  friend bool operator==(const EventPattern&, const EventPattern&) = default;
};

}  // namespace agent_runtime::outbound_bus
