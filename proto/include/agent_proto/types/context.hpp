#pragma once

// The input of one language-model call: an optional system prompt and the messages so far, each
// spoken by a `Role` and made of content blocks. The model-call requests read a context from
// their parameters, interceptors exchange it as a JSON value, and provider adapters turn it into
// their own request format. The records check none of their values: roles need not alternate and
// a "system" message may stand beside `system`.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/encoding/unit_enum.hpp"
#include "agent_proto/types/content_block.hpp"

namespace agent_proto {

// Who speaks a message; also the speaker of a chat-session message node.
enum class Role : std::uint8_t { system, user, assistant };

template <>
struct encoding::EnumTexts<Role> {
  static constexpr std::array<std::string_view, 3> texts{"system", "user", "assistant"};
};

struct ContextMessage {
  Role role = Role::user;
  std::vector<ContentBlock> content;

  friend bool operator==(const ContextMessage&, const ContextMessage&) = default;
};

struct Context {
  std::optional<std::string> system;
  std::vector<ContextMessage> messages;

  friend bool operator==(const Context&, const Context&) = default;
};

// Both fields required; `content` is only a list of blocks, never a plain text. Also read from
// the array [role, content].
template <>
struct encoding::Codec<ContextMessage> : encoding::RecordCodec<ContextMessage> {};
extern template struct encoding::RecordCodec<ContextMessage>;

// `messages` required; a missing or null `system` reads as absent and an absent one is written
// as null. The array form [system, messages] must hold both elements (`system` may be null).
template <>
struct encoding::Codec<Context> : encoding::RecordCodec<Context> {};
extern template struct encoding::RecordCodec<Context>;

}  // namespace agent_proto
