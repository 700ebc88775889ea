#pragma once

// The answer of one language-model call: its content blocks, why the model stopped, the model
// that answered and what the call used. Provider adapters produce it; the runtime answers
// "llm.complete" with it and hands it to the interceptors that run after a call, reading their
// replacement back. `model` need not name a known model.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/encoding/unit_enum.hpp"
#include "agent_proto/types/content_block.hpp"
#include "agent_proto/types/usage_stats.hpp"

namespace agent_proto {

// Why a model call ended.
enum class StopReason : std::uint8_t { end_turn, tool_use, max_tokens, aborted };

template <>
struct encoding::EnumTexts<StopReason> {
  static constexpr std::array<std::string_view, 4> texts{"end_turn", "tool_use", "max_tokens", "aborted"};
};

struct CompletionResponse {
  std::vector<ContentBlock> content;
  StopReason stop_reason = StopReason::end_turn;
  std::string model;
  UsageStats usage;

  friend bool operator==(const CompletionResponse&, const CompletionResponse&) = default;
};

// Every field required and always written; also read from the array
// [content, stop_reason, model, usage].
template <>
struct encoding::Codec<CompletionResponse> : encoding::RecordCodec<CompletionResponse> {};
extern template struct encoding::RecordCodec<CompletionResponse>;

}  // namespace agent_proto
