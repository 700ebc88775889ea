#pragma once

// One event of a streamed language-model call: a piece of the answer's text or reasoning, the
// start, a piece of the input and the end of a tool call, the call's usage, its end with the stop
// reason, or its failure. Provider adapters produce the events; the handler of "llm.stream" writes
// each as one JSON value for the subscriber of the call. Written only; never read back.

#include <array>
#include <string>
#include <string_view>
#include <variant>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/encoding/tagged.hpp"
#include "agent_proto/types/completion_response.hpp"
#include "agent_proto/types/usage_stats.hpp"

namespace agent_proto {

namespace stream_event {

struct TextDelta {
  std::string delta;
  friend bool operator==(const TextDelta&, const TextDelta&) = default;
};

struct ThinkingDelta {
  std::string delta;
  friend bool operator==(const ThinkingDelta&, const ThinkingDelta&) = default;
};

struct ToolCallStart {
  std::string id;
  std::string name;
  friend bool operator==(const ToolCallStart&, const ToolCallStart&) = default;
};

struct ToolCallDelta {
  std::string id;
  std::string delta;
  friend bool operator==(const ToolCallDelta&, const ToolCallDelta&) = default;
};

struct ToolCallEnd {
  std::string id;
  friend bool operator==(const ToolCallEnd&, const ToolCallEnd&) = default;
};

struct Done {
  StopReason stop_reason = StopReason::end_turn;
  friend bool operator==(const Done&, const Done&) = default;
};

struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace stream_event

// The usage of the call is a `UsageStats` itself: its five keys stand beside the tag.
struct StreamEvent
    : std::variant<stream_event::TextDelta, stream_event::ThinkingDelta, stream_event::ToolCallStart,
                   stream_event::ToolCallDelta, stream_event::ToolCallEnd, UsageStats, stream_event::Done,
                   stream_event::Error> {
  using TextDelta = stream_event::TextDelta;
  using ThinkingDelta = stream_event::ThinkingDelta;
  using ToolCallStart = stream_event::ToolCallStart;
  using ToolCallDelta = stream_event::ToolCallDelta;
  using ToolCallEnd = stream_event::ToolCallEnd;
  using Usage = UsageStats;
  using Done = stream_event::Done;
  using Error = stream_event::Error;
  using variant::variant;
};

// Written as one flat object: "type" with the variant's text, then the variant's fields, every
// one always written (a cost that is not finite as null).
template <>
struct encoding::Tagged<StreamEvent> {
  static constexpr std::string_view name = "StreamEvent";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 8> texts{
      "text_delta", "thinking_delta", "tool_call_start", "tool_call_delta", "tool_call_end", "usage", "done", "error"};
};

template <>
struct encoding::Codec<StreamEvent> : encoding::TaggedCodec<StreamEvent, encoding::Access::write_only> {};
extern template struct encoding::TaggedCodec<StreamEvent, encoding::Access::write_only>;

}  // namespace agent_proto
