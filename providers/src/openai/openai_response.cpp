/*
 * parse_response turns a parsed chat-completions body into a CompletionResponse. It reads only the
 * first choice: its text content, then each tool call in order, then its finish_reason. It then
 * copies the usage counts and model from the top level.
 */
#include <utility>

#include "agent_proto/json/text_reader.hpp"
#include "agent_providers/openai/openai_provider.hpp"
#include "json_fields.hpp"
#include "provider_failure.hpp"

namespace agent_providers::openai {

using agent_proto::ContentBlock;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

// The only failure is a missing, non-array or empty "choices"; every other member is read
// leniently.
ProviderResult<agent_proto::CompletionResponse> OpenAIProvider::parse_response(Json body) {
  const Json* choices = member(body, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) {
    return std::unexpected(provider_failure(FrameworkErrorCode::ProviderError, "No choices in response", false));
  }
  const Json& choice = choices->front();
  const Json* message = member(choice, "message");
  agent_proto::CompletionResponse response;
  if (message != nullptr) {
    // A null content adds no text block, but an empty string adds an empty one.
    if (const std::string* content = string_member(*message, "content")) {
      response.content.emplace_back(ContentBlock::Text{*content});
    }
    const Json* calls = member(*message, "tool_calls");
    if (calls != nullptr && calls->is_array()) {
      for (const auto& call : *calls) {
        const std::string* id = string_member(call, "id");
        const Json* function = member(call, "function");
        const std::string* name = function ? string_member(*function, "name") : nullptr;
        const std::string* arguments = function ? string_member(*function, "arguments") : nullptr;
        // Missing arguments mean an empty object; text that is not JSON gives null.
        auto input = agent_proto::json::parse(arguments ? std::string_view(*arguments) : std::string_view("{}"));
        // A missing id or name becomes an empty string. A call without "function" still gives a
        // ToolUse whose input is an empty object.
        response.content.emplace_back(ContentBlock::ToolUse{id ? *id : std::string(), name ? *name : std::string(),
                                                            input ? std::move(*input) : Json(nullptr)});
      }
    }
  }
  const std::string* finish = string_member(choice, "finish_reason");
  // Any other finish_reason, or none, leaves stop_reason as CompletionResponse sets it.
  if (finish != nullptr && *finish == "length") {
    response.stop_reason = agent_proto::StopReason::max_tokens;
  } else if (finish != nullptr && *finish == "tool_calls") {
    response.stop_reason = agent_proto::StopReason::tool_use;
  }
  if (const Json* usage = member(body, "usage")) {
    // An absent, negative or non-integer count reads as 0.
    response.usage.tokens_in = count_member(*usage, "prompt_tokens").value_or(0);
    response.usage.tokens_out = count_member(*usage, "completion_tokens").value_or(0);
  }
  if (const std::string* model = string_member(body, "model")) response.model = *model;
  return response;
}

}  // namespace agent_providers::openai
