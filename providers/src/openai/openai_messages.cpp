/*
 * Converts a Context into the chat-completions "messages" array and tool specs into "function"
 * definitions. An optional system prompt goes first, then each message according to its role. A
 * user message becomes one "tool" message per tool result, followed by a "user" message. An
 * assistant message gathers its tool uses into "tool_calls", with each input serialized to JSON
 * text.
 */
#include "agent_providers/openai/openai_messages.hpp"

#include <string>
#include <utility>
#include <variant>

#include "agent_proto/json/text_writer.hpp"

namespace agent_providers::openai {

namespace {

using agent_proto::ContentBlock;
using agent_proto::Json;

// The message text: every text and thinking block joined in order, with no separator.
std::string message_text(const std::vector<ContentBlock>& content) {
  // Tool-use and tool-result blocks contribute no text.
  std::string text;
  for (const auto& block : content) {
    if (const auto* t = std::get_if<ContentBlock::Text>(&block)) text += t->text;
    if (const auto* t = std::get_if<ContentBlock::Thinking>(&block)) text += t->text;
  }
  return text;
}

Json role_message(std::string_view role, std::string content) {
  Json message = Json::object();
  message["role"] = std::string(role);
  message["content"] = std::move(content);
  return message;
}

// Tool messages always come before the user text, whatever the block order. Example: two results
// and no text give two "tool" messages and no "user" message. A message with neither results nor
// text still gives a "user" message with empty content.
void add_user_messages(const agent_proto::ContextMessage& message, std::vector<Json>& out) {
  bool had_tool_results = false;
  for (const auto& block : message.content) {
    const auto* result = std::get_if<ContentBlock::ToolResult>(&block);
    if (result == nullptr) continue;
    Json tool = role_message("tool", result->content);
    tool["tool_call_id"] = result->tool_use_id;
    out.push_back(std::move(tool));
    had_tool_results = true;
  }
  std::string text = message_text(message.content);
  if (text.empty() && had_tool_results) return;
  out.push_back(role_message("user", std::move(text)));
}

// Each ToolUse's input is dumped to JSON text as "arguments". When there are calls but no text,
// content becomes null rather than "". Without calls the message has only role and content.
Json assistant_message(const agent_proto::ContextMessage& message) {
  Json calls = Json::array();
  for (const auto& block : message.content) {
    const auto* use = std::get_if<ContentBlock::ToolUse>(&block);
    if (use == nullptr) continue;
    Json function = Json::object();
    function["name"] = use->name;
    function["arguments"] = agent_proto::json::dump(use->input);
    Json call = Json::object();
    call["id"] = use->id;
    call["type"] = "function";
    call["function"] = std::move(function);
    calls.push_back(std::move(call));
  }
  std::string text = message_text(message.content);
  Json out = role_message("assistant", text);
  if (!calls.empty()) {
    out["tool_calls"] = std::move(calls);
    if (text.empty()) out["content"] = nullptr;
  }
  return out;
}

}  // namespace

std::vector<Json> build_openai_messages(const agent_proto::Context& context) {
  std::vector<Json> out;
  // The context's own system prompt goes first; system-role messages in the list stay where they
  // are.
  if (context.system) out.push_back(role_message("system", *context.system));
  for (const auto& message : context.messages) {
    switch (message.role) {
      case agent_proto::Role::system:
        out.push_back(role_message("system", message_text(message.content)));
        break;
      case agent_proto::Role::user:
        add_user_messages(message, out);
        break;
      case agent_proto::Role::assistant:
        out.push_back(assistant_message(message));
        break;
    }
  }
  return out;
}

// One definition per tool, in order; parameters are copied as given.
std::vector<Json> build_openai_tools(const std::vector<ToolSpec>& tools) {
  std::vector<Json> out;
  out.reserve(tools.size());
  for (const auto& tool : tools) {
    Json function = Json::object();
    function["name"] = tool.name;
    function["description"] = tool.description;
    function["parameters"] = tool.parameters;
    Json definition = Json::object();
    definition["type"] = "function";
    definition["function"] = std::move(function);
    out.push_back(std::move(definition));
  }
  return out;
}

}  // namespace agent_providers::openai
