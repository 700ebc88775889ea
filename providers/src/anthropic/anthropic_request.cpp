/*
 * Builds the Messages request JSON from a Context and CompletionOptions. It needs no provider
 * state; the default max tokens is passed in. Each message becomes a role plus an array of content
 * objects, one per block, chosen by the block's variant type. The options add max_tokens, an
 * optional temperature, tools and stop sequences; system text goes in the top-level "system"
 * member.
 */
#include <cmath>
#include <utility>
#include <variant>

#include "agent_providers/anthropic/anthropic_provider.hpp"

namespace agent_providers::anthropic {

namespace {

using agent_proto::ContentBlock;
using agent_proto::Json;

// The final `static_assert` makes a new ContentBlock alternative fail to compile here until it is
// handled. An image is always sent as a base64 source with its mime type.
Json content_block_object(const ContentBlock& block) {
  return std::visit(
      [](const auto& b) -> Json {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, ContentBlock::Text>) {
          return Json{{"type", "text"}, {"text", b.text}};
        } else if constexpr (std::is_same_v<B, ContentBlock::Thinking>) {
          return Json{{"type", "thinking"}, {"thinking", b.text}};
        } else if constexpr (std::is_same_v<B, ContentBlock::ToolUse>) {
          Json object = Json::object();
          object["type"] = "tool_use";
          object["id"] = b.id;
          object["name"] = b.name;
          object["input"] = b.input;
          return object;
        } else if constexpr (std::is_same_v<B, ContentBlock::ToolResult>) {
          return Json{{"type", "tool_result"},
                      {"tool_use_id", b.tool_use_id},
                      {"content", b.content},
                      {"is_error", b.is_error}};
        } else {
          static_assert(std::is_same_v<B, ContentBlock::Image>);
          Json source = Json{{"type", "base64"}, {"media_type", b.mime_type}, {"data", b.data}};
          return Json{{"type", "image"}, {"source", std::move(source)}};
        }
      },
      static_cast<const ContentBlock::variant&>(block));
}

Json message_object(const agent_proto::ContextMessage& message) {
  Json content = Json::array();
  for (const auto& block : message.content) content.push_back(content_block_object(block));
  Json object = Json::object();
  // The Messages API knows two roles; a system message inside the list speaks as the user.
  object["role"] = message.role == agent_proto::Role::assistant ? "assistant" : "user";
  object["content"] = std::move(content);
  return object;
}

}  // namespace

Json AnthropicProvider::build_request(std::uint32_t default_max_tokens, std::string_view model,
                                      const agent_proto::Context& context, const CompletionOptions& options) {
  Json messages = Json::array();
  for (const auto& message : context.messages) messages.push_back(message_object(message));
  Json body = Json::object();
  body["model"] = std::string(model);
  body["messages"] = std::move(messages);
  // The option wins when set, so 0 is sent as 0. Otherwise the provider's default, already clamped
  // to at least 1, is used.
  body["max_tokens"] = options.max_tokens ? *options.max_tokens : std::uint64_t{default_max_tokens};
  if (context.system) body["system"] = *context.system;
  if (options.temperature) {
    // JSON has no NaN or infinity, so a non-finite temperature is written as null instead of
    // failing the dump.
    body["temperature"] = std::isfinite(*options.temperature) ? Json(*options.temperature) : Json(nullptr);
  }
  if (!options.tools.empty()) {
    Json tools = Json::array();
    for (const auto& tool : options.tools) {
      Json object = Json::object();
      object["name"] = tool.name;
      object["description"] = tool.description;
      // A tool's parameters schema is forwarded unchanged as "input_schema".
      object["input_schema"] = tool.parameters;
      tools.push_back(std::move(object));
    }
    body["tools"] = std::move(tools);
  }
  // Empty stop sequences and empty tools are left out entirely rather than sent as empty arrays.
  if (!options.stop_sequences.empty()) body["stop_sequences"] = options.stop_sequences;
  return body;
}

}  // namespace agent_providers::anthropic
