/*
 * Estimates a context's tokens without a tokenizer. It sums the bytes of the system prompt and of
 * each block's text, image data, tool input or result, and divides that sum by four. Fixed
 * per-block charges are then added. Every addition saturates at the uint64 maximum.
 */
#include "agent_runtime/llm/context_tokens.hpp"

#include <limits>
#include <string>
#include <type_traits>
#include <variant>

#include "agent_proto/json/text_writer.hpp"

namespace agent_runtime::llm {

namespace {

constexpr std::uint64_t kMaxTokens = std::numeric_limits<std::uint64_t>::max();

// Saturates at the uint64 maximum instead of wrapping, so a huge context can never estimate as
// small.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kMaxTokens : sum;
}

// What one block adds: bytes to B and fixed tokens to F.
struct BlockWeight {
  std::uint64_t bytes = 0;
  std::uint64_t fixed = 0;
};

// `scratch` is where a tool use's input is written to be measured, reused across blocks.
BlockWeight weigh(const agent_proto::ContentBlock& block, std::string& scratch) {
  return std::visit(
      [&scratch](const auto& part) -> BlockWeight {
        using Part = std::decay_t<decltype(part)>;
        if constexpr (std::is_same_v<Part, agent_proto::ContentBlock::Text> ||
                      std::is_same_v<Part, agent_proto::ContentBlock::Thinking>) {
          return {part.text.size(), 0};
        } else if constexpr (std::is_same_v<Part, agent_proto::ContentBlock::Image>) {
          // Images count their data bytes plus 32 tokens.
          return {part.data.size(), 32};
        } else if constexpr (std::is_same_v<Part, agent_proto::ContentBlock::ToolUse>) {
          scratch.clear();
          agent_proto::json::TextWriter writer(scratch);
          writer.value(part.input);
          // A tool use counts its name plus its input written as JSON text, plus 16 tokens.
          return {add_saturating(part.name.size(), scratch.size()), 16};
        } else {
          // Any other block counts its tool_use_id and content bytes, plus 8 tokens.
          return {add_saturating(part.tool_use_id.size(), part.content.size()), 8};
        }
      },
      static_cast<const agent_proto::ContentBlock::variant&>(block));
}

}  // namespace

std::uint64_t estimate_context_tokens(const agent_proto::Context& context) {
  std::uint64_t bytes = context.system ? context.system->size() : 0;
  std::uint64_t fixed = 0;
  std::string scratch;
  for (const auto& message : context.messages) {
    for (const auto& block : message.content) {
      const BlockWeight weight = weigh(block, scratch);
      bytes = add_saturating(bytes, weight.bytes);
      fixed = add_saturating(fixed, weight.fixed);
    }
  }
  // Example: a 10-byte system prompt, a 30-byte text block and a 100-byte image give 140 / 4 = 35,
  // plus 32, which is 67 tokens.
  return add_saturating(bytes / 4, fixed);
}

std::uint64_t requested_tokens(std::uint64_t estimate, std::optional<std::uint64_t> max_tokens) noexcept {
  // An absent max_tokens is estimated as kDefaultRequestedMaxTokens.
  return add_saturating(estimate, max_tokens.value_or(kDefaultRequestedMaxTokens));
}

}  // namespace agent_runtime::llm
