/*
 * Describes each of StreamEvent's seven alternatives as a named struct variant with its fields,
 * and instantiates the tagged codec for the whole StreamEvent with write-only access.
 */
#include "agent_proto/types/stream_event.hpp"

#include "agent_proto/encoding/tagged_impl.hpp"

namespace agent_proto {

// TextDelta and ThinkingDelta both have a single field named delta, so only the variant name tells
// them apart.
template <>
struct encoding::Fields<StreamEvent::TextDelta> {
  static constexpr auto value =
      encoding::struct_variant("StreamEvent::TextDelta", encoding::field("delta", &StreamEvent::TextDelta::delta));
};

template <>
struct encoding::Fields<StreamEvent::ThinkingDelta> {
  static constexpr auto value = encoding::struct_variant("StreamEvent::ThinkingDelta",
      encoding::field("delta", &StreamEvent::ThinkingDelta::delta));
};

// ToolCallStart, ToolCallDelta and ToolCallEnd each carry an id field; the start adds name and the
// middle event adds delta.
template <>
struct encoding::Fields<StreamEvent::ToolCallStart> {
  static constexpr auto value = encoding::struct_variant("StreamEvent::ToolCallStart",
      encoding::field("id", &StreamEvent::ToolCallStart::id),
      encoding::field("name", &StreamEvent::ToolCallStart::name));
};

template <>
struct encoding::Fields<StreamEvent::ToolCallDelta> {
  static constexpr auto value = encoding::struct_variant("StreamEvent::ToolCallDelta",
      encoding::field("id", &StreamEvent::ToolCallDelta::id),
      encoding::field("delta", &StreamEvent::ToolCallDelta::delta));
};

template <>
struct encoding::Fields<StreamEvent::ToolCallEnd> {
  static constexpr auto value =
      encoding::struct_variant("StreamEvent::ToolCallEnd", encoding::field("id", &StreamEvent::ToolCallEnd::id));
};

// Done carries only stop_reason, and Error carries only message.
template <>
struct encoding::Fields<StreamEvent::Done> {
  static constexpr auto value = encoding::struct_variant("StreamEvent::Done",
      encoding::field("stop_reason", &StreamEvent::Done::stop_reason));
};

template <>
struct encoding::Fields<StreamEvent::Error> {
  static constexpr auto value =
      encoding::struct_variant("StreamEvent::Error", encoding::field("message", &StreamEvent::Error::message));
};

// Unlike SteerSignal's tagged codec, this one is instantiated with the write_only access argument.
template struct encoding::TaggedCodec<StreamEvent, encoding::Access::write_only>;

}  // namespace agent_proto
