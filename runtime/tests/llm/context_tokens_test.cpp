// The token estimate of a model context and the tokens a call asks for in all.

#include "agent_runtime/llm/context_tokens.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::llm {
namespace {

using agent_proto::ContentBlock;
using agent_proto::Context;
using agent_proto::ContextMessage;
using agent_proto::Json;
using agent_proto::Role;

constexpr std::uint64_t kLargestCount = std::numeric_limits<std::uint64_t>::max();

Context with_blocks(std::optional<std::string> system, std::vector<ContentBlock> blocks) {
  Context context;
  context.system = std::move(system);
  if (!blocks.empty()) context.messages.push_back(ContextMessage{Role::user, std::move(blocks)});
  return context;
}

// B / 4 + F, with B the bytes that count and F the fixed tokens of images, tool uses and tool
// results.
TEST(ContextTokensTest, EstimatesBytesOverFourPlusFixedTokens) {
  struct Case {
    std::string_view name;
    Context context;
    std::uint64_t expected;
  };
  const std::string prompt27(27, 'p');
  const std::vector<Case> cases = {
      {"Empty", Context{}, 0},
      {"SystemPromptAlone", with_blocks(prompt27, {}), 6},
      // 27 + 10 bytes = 37, / 4 = 9, + 32.
      {"ImageData", with_blocks(prompt27, {ContentBlock::Image{std::string(10, 'i'), "image/png"}}), 41},
      // A 4-byte name and "{}": 6 bytes, and 16 fixed tokens; the id counts nothing.
      {"ToolUseOfEmptyInput", with_blocks(std::nullopt, {ContentBlock::ToolUse{"id-ignored", "look", Json::object()}}),
       16 + 6 / 4},
      // The input is counted as compact JSON: {"q":"abc","n":[1,2]} is 21 bytes; 4 + 21 = 25.
      {"ToolUseInputAsCompactJson",
       with_blocks("", {ContentBlock::ToolUse{"", "find", Json{{"q", "abc"}, {"n", Json::array({1, 2})}}}}), 16 + 6},
      // Id and content: 3 + 9 = 12 bytes, and 8; the error flag counts nothing.
      {"ToolResult", with_blocks(std::nullopt, {ContentBlock::ToolResult{"t-1", "123456789", true}}), 8 + 3},
      {"TextAndThinking",
       with_blocks(std::nullopt, {ContentBlock::Text{std::string(5, 't')}, ContentBlock::Thinking{std::string(3, 'h')}}),
       2},
      // Bytes add across blocks and messages before the division: 3 + 3 + 2 = 8 bytes.
      {"BytesAddBeforeDividing", [] {
         Context context = with_blocks("abc", {ContentBlock::Text{"def"}});
         context.messages.push_back(ContextMessage{Role::assistant, {ContentBlock::Text{"gh"}}});
         return context;
       }(),
       2},
      // Multi-byte characters count by their bytes: "é" is 2 bytes, 4 of them 8.
      {"Utf8Bytes", with_blocks("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", {}), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(estimate_context_tokens(c.context), c.expected);
  }
}

// A call without `max_tokens` asks for 4096 more than its estimate; the sum never wraps.
TEST(ContextTokensTest, RequestedTokensSaturate) {
  struct Case {
    std::string_view name;
    std::uint64_t estimate;
    std::optional<std::uint64_t> max_tokens;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"DefaultAllowance", 0, std::nullopt, 4096},
      {"GivenAllowance", 1, 5000, 5001},
      {"ZeroAllowance", 7, 0, 7},
      {"LargestAllowance", 1, kLargestCount, kLargestCount},
      {"LargestEstimate", kLargestCount, std::nullopt, kLargestCount},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(requested_tokens(c.estimate, c.max_tokens), c.expected);
  }
}

}  // namespace
}  // namespace agent_runtime::llm
