#pragma once

// One piece of the content of a message exchanged with a language model: a text, an image, the
// model's call of a tool, the result of such a call, or the model's reasoning text. Lists of
// blocks are the content of context messages, completion responses and chat-session messages.
// The record checks none of its values: texts may be empty and a tool result need not answer
// any tool call.

#include <array>
#include <string>
#include <string_view>
#include <variant>

#include "agent_proto/encoding/tagged.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_proto {

namespace content_block {

struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};

struct Image {
  std::string data;
  std::string mime_type;
  friend bool operator==(const Image&, const Image&) = default;
};

struct ToolUse {
  std::string id;
  std::string name;
  Json input;
  friend bool operator==(const ToolUse&, const ToolUse&) = default;
};

struct ToolResult {
  std::string tool_use_id;
  std::string content;
  bool is_error = false;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

struct Thinking {
  std::string text;
  friend bool operator==(const Thinking&, const Thinking&) = default;
};

}  // namespace content_block

struct ContentBlock : std::variant<content_block::Text, content_block::Image, content_block::ToolUse,
                                   content_block::ToolResult, content_block::Thinking> {
  using Text = content_block::Text;
  using Image = content_block::Image;
  using ToolUse = content_block::ToolUse;
  using ToolResult = content_block::ToolResult;
  using Thinking = content_block::Thinking;
  using variant::variant;
};

// Tagged by "type"; every field always written, "type" first. A missing `is_error` reads as
// false; every other field is required.
template <>
struct encoding::Tagged<ContentBlock> {
  static constexpr std::string_view name = "ContentBlock";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 5> texts{"text", "image", "tool_use", "tool_result", "thinking"};
};

template <>
struct encoding::Codec<ContentBlock> : encoding::TaggedCodec<ContentBlock> {};
extern template struct encoding::TaggedCodec<ContentBlock>;

}  // namespace agent_proto
