#pragma once

// The size of a model call before it is made: a token estimate of the context it sends, and the
// tokens it asks for in all (the estimate plus what it may generate). The budget's per-call
// limit is compared with the latter. The estimate is a fixed rule over byte lengths, not a
// tokenizer: it is cheap, the same for every model, and meant for limits, not for billing.

#include <cstdint>
#include <optional>

#include "agent_proto/types/context.hpp"

namespace agent_runtime::llm {

// The generation allowance counted for a call whose options set no `max_tokens`.
inline constexpr std::uint64_t kDefaultRequestedMaxTokens = 4096;

// The token estimate of `context`: B / 4 (remainder dropped) + F, where B is the byte length of
// the system prompt plus, per content block of every message, the bytes of a text or thinking
// block's text, of an image's data, of a tool use's name and its input written as compact JSON,
// of a tool result's tool_use_id and content; and F adds 32 per image, 16 per tool use and 8 per
// tool result. Roles, the number of messages, a tool use's id, an image's mime type and a tool
// result's error flag count nothing. Saturates at 2^64-1. Allocates only to write the input of a
// tool use block; pure; thread-safe.
[[nodiscard]] std::uint64_t estimate_context_tokens(const agent_proto::Context& context);

// The tokens a call asks for: `estimate` plus `max_tokens`, or plus `kDefaultRequestedMaxTokens`
// when the call sets none; the sum saturates at 2^64-1, so no `max_tokens` wraps it below a
// limit. Pure.
[[nodiscard]] std::uint64_t requested_tokens(std::uint64_t estimate, std::optional<std::uint64_t> max_tokens) noexcept;

}  // namespace agent_runtime::llm
