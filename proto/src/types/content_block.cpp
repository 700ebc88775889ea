/*
 * Describes five ContentBlock alternatives for the tagged encoding. Each is a struct_variant that
 * lists its members under wire names, and TaggedCodec<ContentBlock> is instantiated once for the
 * whole type.
 */
#include "agent_proto/types/content_block.hpp"

#include "agent_proto/encoding/tagged_impl.hpp"

namespace agent_proto {

using encoding::field;
using encoding::struct_variant;

template <>
struct encoding::Fields<ContentBlock::Text> {
  static constexpr auto value = struct_variant("ContentBlock::Text", field("text", &ContentBlock::Text::text));
};

template <>
struct encoding::Fields<ContentBlock::Image> {
  static constexpr auto value = struct_variant("ContentBlock::Image",
      field("data", &ContentBlock::Image::data),
      field("mime_type", &ContentBlock::Image::mime_type));
};

template <>
struct encoding::Fields<ContentBlock::ToolUse> {
  static constexpr auto value = struct_variant("ContentBlock::ToolUse",
      field("id", &ContentBlock::ToolUse::id),
      field("name", &ContentBlock::ToolUse::name),
      field("input", &ContentBlock::ToolUse::input));
};

template <>
struct encoding::Fields<ContentBlock::ToolResult> {
  // Of all the block fields listed here, is_error is the only one marked defaulted.
  static constexpr auto value = struct_variant("ContentBlock::ToolResult",
      field("tool_use_id", &ContentBlock::ToolResult::tool_use_id),
      field("content", &ContentBlock::ToolResult::content),
      field("is_error", &ContentBlock::ToolResult::is_error).defaulted());
};

template <>
struct encoding::Fields<ContentBlock::Thinking> {
  static constexpr auto value = struct_variant("ContentBlock::Thinking", field("text", &ContentBlock::Thinking::text));
};

// The specializations above must be declared before this instantiation, since the codec reads
// their field tables when it is instantiated.
template struct encoding::TaggedCodec<ContentBlock>;

}  // namespace agent_proto
