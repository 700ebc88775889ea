/*
 * OpenAIStreamState turns each parsed chunk into outgoing events, each tagged with what to do if
 * sending fails. It keeps per-index tool calls, the set of announced indices and the last stop
 * reason across chunks. read_openai_stream pulls message data, calls handle for each chunk and
 * finish once at "[DONE]", and sends the events on the channel according to their policy.
 */
#include "openai/openai_stream.hpp"

#include <utility>
#include <variant>

#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/text/white_space.hpp"
#include "json_fields.hpp"
#include "stream/producer.hpp"

namespace agent_providers::openai {

using agent_proto::Json;
using agent_proto::StreamEvent;

std::vector<OutgoingEvent> OpenAIStreamState::handle(const Json& chunk) {
  std::vector<OutgoingEvent> out;
  // A "usage" member is reported whatever its value; a null one adds nothing.
  if (chunk.is_object() && chunk.contains("usage")) {
    const Json& usage = chunk["usage"];
    agent_proto::UsageStats stats;
    stats.tokens_in = count_member(usage, "prompt_tokens").value_or(0);
    stats.tokens_out = count_member(usage, "completion_tokens").value_or(0);
    out.push_back({StreamEvent(stats), OnSendFailure::ignore});
  }
  const Json* choices = member(chunk, "choices");
  // A chunk without choices yields only its usage event, if any.
  if (choices == nullptr || !choices->is_array() || choices->empty()) return out;
  const Json& choice = choices->front();
  // kNull stands in for a missing delta; member returns nullptr on non-objects, so every lookup
  // below reads as absent.
  static const Json kNull;
  const Json* delta = member(choice, "delta");
  if (delta == nullptr) delta = &kNull;
  // Empty text fragments are dropped. If a text send fails, the task ends.
  if (const std::string* content = string_member(*delta, "content"); content != nullptr && !content->empty()) {
    out.push_back({StreamEvent(StreamEvent::TextDelta{*content}), OnSendFailure::end_task});
  }
  if (const Json* calls = member(*delta, "tool_calls"); calls != nullptr && calls->is_array()) {
    for (const auto& element : *calls) handle_tool_call(element, out);
  }
  // Any other value, such as "stop", means end_turn. A later chunk's finish_reason replaces an
  // earlier one.
  if (const std::string* finish = string_member(choice, "finish_reason")) {
    if (*finish == "length") {
      stop_reason_ = agent_proto::StopReason::max_tokens;
    } else if (*finish == "tool_calls") {
      stop_reason_ = agent_proto::StopReason::tool_use;
    } else {
      stop_reason_ = agent_proto::StopReason::end_turn;
    }
  }
  return out;
}

void OpenAIStreamState::handle_tool_call(const Json& element, std::vector<OutgoingEvent>& out) {
  // A missing index reads as 0, so all index-less elements merge into one call.
  const std::uint64_t index = count_member(element, "index").value_or(0);
  const std::string* id = string_member(element, "id");
  const Json* function = member(element, "function");
  const std::string* name = function ? string_member(*function, "name") : nullptr;
  auto [entry, added] = tool_calls_.try_emplace(index);
  ToolCall& call = entry->second;
  // A non-empty id or name is never replaced; an empty one is filled by a later element.
  if (id != nullptr && call.id.empty()) call.id = *id;
  if (name != nullptr && call.name.empty()) call.name = *name;
  // Start is sent once per index, as soon as both id and name are known. Example: {index 0, id
  // "a", arguments "{\"x"} holds the fragment. A later {index 0, name "f", arguments ":1}"} sends
  // start(a,f), then delta "{\"x", then delta ":1}".
  if (!call.id.empty() && !call.name.empty() && !announced_.contains(index)) {
    announced_.insert(index);
    out.push_back({StreamEvent(StreamEvent::ToolCallStart{call.id, call.name}), OnSendFailure::skip_tool_calls});
    // Fragments that came before the call's id and name go out right after its start.
    if (!call.held_arguments.empty()) {
      out.push_back({StreamEvent(StreamEvent::ToolCallDelta{call.id, std::exchange(call.held_arguments, {})}),
                     OnSendFailure::skip_tool_calls});
    }
  }
  const std::string* arguments = function ? string_member(*function, "arguments") : nullptr;
  if (arguments == nullptr || arguments->empty()) return;
  if (announced_.contains(index)) {
    out.push_back({StreamEvent(StreamEvent::ToolCallDelta{call.id, *arguments}), OnSendFailure::skip_tool_calls});
  } else {
    call.held_arguments += *arguments;
  }
}

// Only announced calls get an end event. A call never announced gets neither start nor end, and
// its held arguments are dropped. Done always comes last.
std::vector<OutgoingEvent> OpenAIStreamState::finish() const {
  std::vector<OutgoingEvent> out;
  for (const auto& [index, call] : tool_calls_) {
    if (announced_.contains(index))
      out.push_back({StreamEvent(StreamEvent::ToolCallEnd{call.id}), OnSendFailure::ignore});
  }
  out.push_back({StreamEvent(StreamEvent::Done{stop_reason_}), OnSendFailure::end_task});
  return out;
}

// Surrounding white space is trimmed, so " [DONE]\n" matches.
bool is_done_marker(std::string_view data) { return agent_proto::text::trim_white_space(data) == "[DONE]"; }

boost::asio::awaitable<void> read_openai_stream(http::EventSource source,
                                                std::shared_ptr<stream::EventChannel> channel,
                                                std::shared_ptr<const http::ClientContext> context) {
  OpenAIStreamState state;
  while (true) {
    // When no data comes, the task returns without calling finish, so this function sends no Done.
    auto data = co_await stream::next_message_data(source, *channel);
    if (!data) co_return;
    const bool done = is_done_marker(*data);
    std::vector<OutgoingEvent> events;
    if (done) {
      events = state.finish();
    } else {
      auto chunk = co_await stream::parse_message_data(*context, std::move(*data));
      // A chunk that fails to parse is skipped.
      if (!chunk) continue;
      events = state.handle(*chunk);
    }
    // Per batch: an ignore failure carries on, end_task stops the task, and skip_tool_calls drops
    // the batch's remaining tool-call events while still sending the others. The flag resets for
    // each batch.
    bool skipping_tool_calls = false;
    for (auto& outgoing : events) {
      if (skipping_tool_calls && outgoing.on_failure == OnSendFailure::skip_tool_calls) continue;
      const bool sent = co_await channel->send(std::move(outgoing.event));
      if (sent) continue;
      if (outgoing.on_failure == OnSendFailure::end_task) co_return;
      if (outgoing.on_failure == OnSendFailure::skip_tool_calls) skipping_tool_calls = true;
    }
    // After the finish events, the task stops even if more data would follow.
    if (done) co_return;
  }
}

}  // namespace agent_providers::openai
