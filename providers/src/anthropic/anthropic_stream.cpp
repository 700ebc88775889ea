/*
 * Implements the streamed-answer reader. `AnthropicStreamState` keeps tool-call ids by block
 * index, the latest stop reason and token counts across events. It releases them as one usage
 * event followed by Done at message_stop. `read_anthropic_stream` loops: take the next message
 * data, parse it, apply it, then send each resulting event in order. The loop stops when the state
 * says the stream ends, when no data comes, or when a send fails.
 */
#include "anthropic/anthropic_stream.hpp"

#include <utility>
#include <variant>

#include "agent_proto/json/text_reader.hpp"
#include "anthropic/anthropic_stop_reason.hpp"
#include "json_fields.hpp"
#include "stream/producer.hpp"

namespace agent_providers::anthropic {

using agent_proto::Json;
using agent_proto::StreamEvent;

StreamStep AnthropicStreamState::handle(const Json& event) {
  StreamStep step;
  const std::string* type = string_member(event, "type");
  if (type == nullptr) return step;
  // A missing index reads as 0, so block events without one all refer to block 0.
  const auto index = count_member(event, "index").value_or(0);
  if (*type == "message_start") {
    const Json* message = member(event, "message");
    const Json* usage = message ? member(*message, "usage") : nullptr;
    // Counts change only when the start carries a usage object; otherwise they stay 0.
    if (usage != nullptr && usage->is_object()) {
      input_tokens_ = count_member(*usage, "input_tokens").value_or(0);
      cache_read_tokens_ = count_member(*usage, "cache_read_input_tokens").value_or(0);
      cache_creation_tokens_ = count_member(*usage, "cache_creation_input_tokens").value_or(0);
    }
  } else if (*type == "content_block_start") {
    const Json* block = member(event, "content_block");
    const std::string* block_type = block ? string_member(*block, "type") : nullptr;
    // Only tool_use blocks are tracked. Text and thinking blocks produce no start event; their
    // deltas carry the content.
    if (block_type != nullptr && *block_type == "tool_use") {
      const std::string* id = string_member(*block, "id");
      const std::string* name = string_member(*block, "name");
      // A second start at the same index replaces the recorded id.
      tool_ids_.insert_or_assign(index, id ? *id : std::string());
      step.events.emplace_back(StreamEvent::ToolCallStart{id ? *id : std::string(), name ? *name : std::string()});
    }
  } else if (*type == "content_block_delta") {
    const Json* delta = member(event, "delta");
    const std::string* delta_type = delta ? string_member(*delta, "type") : nullptr;
    if (delta_type == nullptr) return step;
    if (*delta_type == "text_delta") {
      if (const std::string* text = string_member(*delta, "text"))
        step.events.emplace_back(StreamEvent::TextDelta{*text});
    } else if (*delta_type == "thinking_delta") {
      if (const std::string* text = string_member(*delta, "thinking")) {
        step.events.emplace_back(StreamEvent::ThinkingDelta{*text});
      }
    } else if (*delta_type == "input_json_delta") {
      const auto id = tool_ids_.find(index);
      const std::string* fragment = string_member(*delta, "partial_json");
      // An input fragment for an index with no started tool call, or without a string
      // "partial_json", is dropped.
      if (id != tool_ids_.end() && fragment != nullptr) {
        step.events.emplace_back(StreamEvent::ToolCallDelta{id->second, *fragment});
      }
    }
  } else if (*type == "content_block_stop") {
    // Stopping a non-tool block emits nothing. The id is moved into the end event, then its entry
    // is erased so the index can be reused.
    if (auto id = tool_ids_.find(index); id != tool_ids_.end()) {
      step.events.emplace_back(StreamEvent::ToolCallEnd{std::move(id->second)});
      tool_ids_.erase(id);
    }
  } else if (*type == "message_delta") {
    const Json* delta = member(event, "delta");
    const Json* reason = delta ? member(*delta, "stop_reason") : nullptr;
    // A missing or non-string reason leaves the earlier one, which starts as end_turn.
    if (reason != nullptr && reason->is_string()) stop_reason_ = stop_reason_from(reason);
    const Json* usage = member(event, "usage");
    if (usage != nullptr) {
      // The last reported output count wins. For example, deltas with 3 and then 7 leave 7.
      if (auto output = count_member(*usage, "output_tokens")) output_tokens_ = *output;
    }
  } else if (*type == "message_stop") {
    // For example, message_start with 10 input tokens and message_delta with 5 output tokens give
    // usage {10, 5, cache counts}, followed by Done with the stored reason.
    agent_proto::UsageStats usage;
    usage.tokens_in = input_tokens_;
    usage.tokens_out = output_tokens_;
    usage.cache_read_tokens = cache_read_tokens_;
    usage.cache_write_tokens = cache_creation_tokens_;
    step.events.emplace_back(usage);
    step.events.emplace_back(StreamEvent::Done{stop_reason_});
    step.end = true;
  } else if (*type == "error") {
    const Json* error = member(event, "error");
    const std::string* message = error ? string_member(*error, "message") : nullptr;
    // An error ends the stream without a usage or Done event.
    step.events.emplace_back(StreamEvent::Error{message ? *message : std::string("Unknown stream error")});
    step.end = true;
  }
  return step;
}

boost::asio::awaitable<void> read_anthropic_stream(http::EventSource source,
                                                   std::shared_ptr<stream::EventChannel> channel,
                                                   std::shared_ptr<const http::ClientContext> context) {
  AnthropicStreamState state;
  while (true) {
    auto data = co_await stream::next_message_data(source, *channel);
    // When `next_message_data` yields no data, the task ends without sending Done.
    if (!data) co_return;
    auto value = co_await stream::parse_message_data(*context, std::move(*data));
    // Unparsable data is skipped without touching the state.
    if (!value) continue;
    StreamStep step = state.handle(*value);
    for (auto& event : step.events) {
      const bool is_usage = std::holds_alternative<agent_proto::UsageStats>(event);
      const bool sent = co_await channel->send(std::move(event));
      // After a failed usage send the done event is still tried; any other failure ends the task.
      if (!sent && !is_usage) co_return;
    }
    if (step.end) co_return;
  }
}

}  // namespace agent_providers::anthropic
