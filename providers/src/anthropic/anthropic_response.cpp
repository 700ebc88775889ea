/*
 * Turns a successful Messages body into a CompletionResponse. A "content" array is required; text,
 * tool_use and thinking blocks are kept in their order, and any other or untyped element is
 * skipped. The stop reason goes through `stop_reason_from`. Usage counts default to 0 when
 * missing, and the model is copied only when it is a string.
 */
#include <utility>

#include "agent_providers/anthropic/anthropic_provider.hpp"
#include "anthropic/anthropic_stop_reason.hpp"
#include "json_fields.hpp"

namespace agent_providers::anthropic {

using agent_proto::ContentBlock;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

agent_proto::StopReason stop_reason_from(const Json* value) {
  if (value == nullptr || !value->is_string()) return agent_proto::StopReason::end_turn;
  const auto& text = value->get_ref<const std::string&>();
  if (text == "tool_use") return agent_proto::StopReason::tool_use;
  if (text == "max_tokens") return agent_proto::StopReason::max_tokens;
  return agent_proto::StopReason::end_turn;
}

ProviderResult<agent_proto::CompletionResponse> AnthropicProvider::parse_response(Json body) {
  // The `contains` check comes before `operator[]`, because on a non-const Json `operator[]` would
  // insert a null "content" member.
  Json* content = body.is_object() && body.contains("content") ? &body["content"] : nullptr;
  if (content == nullptr || !content->is_array()) {
    return std::unexpected(
        FrameworkError(FrameworkErrorCode::ProviderError, "Missing 'content' in Anthropic response"));
  }
  agent_proto::CompletionResponse response;
  for (auto& element : *content) {
    const std::string* type = string_member(element, "type");
    // Elements that are not objects or have no string "type" are skipped silently.
    if (type == nullptr) continue;
    if (*type == "text") {
      // A text block without a string "text" is dropped rather than kept as an empty block.
      if (const std::string* text = string_member(element, "text"))
        response.content.emplace_back(ContentBlock::Text{*text});
    } else if (*type == "tool_use") {
      const std::string* id = string_member(element, "id");
      const std::string* name = string_member(element, "name");
      // The input is taken as it is, whatever its type; only a missing one becomes {}.
      Json input = element.contains("input") ? std::move(element["input"]) : Json::object();
      response.content.emplace_back(
          ContentBlock::ToolUse{id ? *id : std::string(), name ? *name : std::string(), std::move(input)});
    } else if (*type == "thinking") {
      if (const std::string* text = string_member(element, "thinking")) {
        response.content.emplace_back(ContentBlock::Thinking{*text});
      }
    }
  }
  response.stop_reason = stop_reason_from(member(body, "stop_reason"));
  if (const Json* usage = member(body, "usage")) {
    // A count that is missing or not a count reads as 0, so a response without usage reports all
    // zeros.
    response.usage.tokens_in = count_member(*usage, "input_tokens").value_or(0);
    response.usage.tokens_out = count_member(*usage, "output_tokens").value_or(0);
    response.usage.cache_read_tokens = count_member(*usage, "cache_read_input_tokens").value_or(0);
    response.usage.cache_write_tokens = count_member(*usage, "cache_creation_input_tokens").value_or(0);
  }
  if (const std::string* model = string_member(body, "model")) response.model = *model;
  return response;
}

}  // namespace agent_providers::anthropic
