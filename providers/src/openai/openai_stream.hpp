#pragma once

// The reader of a streamed chat-completions answer. `OpenAIStreamState` turns each chunk (the
// JSON of one SSE message) into the stream events it calls for, each with what a failed send
// of it means; `read_openai_stream` is the producer task that drives it from the event source,
// recognises the "[DONE]" end marker and sends the events into the channel.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/json/json.hpp"
#include "agent_proto/types/completion_response.hpp"
#include "agent_proto/types/stream_event.hpp"
#include "agent_providers/http/client_context.hpp"
#include "agent_providers/http/event_source.hpp"
#include "stream/event_channel.hpp"

namespace agent_providers::openai {

// What the reader does when sending an event fails because the receiver is gone.
enum class OnSendFailure : std::uint8_t {
  end_task,         // a text delta: the task ends at once
  skip_tool_calls,  // a tool-call start or fragment: the chunk's remaining tool-call events are dropped
  ignore,           // usage and tool-call ends
};

struct OutgoingEvent {
  agent_proto::StreamEvent event;
  OnSendFailure on_failure = OnSendFailure::ignore;
};

class OpenAIStreamState {
 public:
  // Applies one chunk: its "usage" member when present (null included) as a usage event; then,
  // for the first choice, a non-empty "content" as a text delta, each "tool_calls" element by
  // the tool-call steps (a call is started once its id and name are both known; argument
  // fragments of a call not yet started are held and sent right after its start), and
  // "finish_reason" ("length" max_tokens, "tool_calls" tool_use, any other text end_turn).
  std::vector<OutgoingEvent> handle(const agent_proto::Json& chunk);

  // At the end marker: an end event for every started call (in index order), then done with the
  // stop reason.
  std::vector<OutgoingEvent> finish() const;

 private:
  struct ToolCall {
    std::string id;
    std::string name;
    // Argument fragments received while the id or the name was still unknown.
    std::string held_arguments;
  };

  void handle_tool_call(const agent_proto::Json& element, std::vector<OutgoingEvent>& out);

  std::map<std::uint64_t, ToolCall> tool_calls_;
  std::set<std::uint64_t> announced_;
  agent_proto::StopReason stop_reason_ = agent_proto::StopReason::end_turn;
};

// True when `data` is the end marker "[DONE]", white space around it allowed.
bool is_done_marker(std::string_view data);

// The producer task: reads `source` until the end marker (then sends the tool-call ends and
// done), an error item ("SSE error: {why}" is sent, no done follows), the end of the source, or
// a failed text send. Data that is not JSON is skipped; data over `http::kInlineAnswerBytes` is
// parsed on `context`'s CPU pool.
boost::asio::awaitable<void> read_openai_stream(http::EventSource source,
                                                std::shared_ptr<stream::EventChannel> channel,
                                                std::shared_ptr<const http::ClientContext> context);

}  // namespace agent_providers::openai
