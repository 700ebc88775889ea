#pragma once

// The reader of a streamed Messages answer. `AnthropicStreamState` turns each decoded service
// event into the stream events it calls for (a pure step, tested without sockets);
// `read_anthropic_stream` is the producer task that drives it from the event source and sends
// the events into the channel.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/json/json.hpp"
#include "agent_proto/types/completion_response.hpp"
#include "agent_proto/types/stream_event.hpp"
#include "agent_providers/http/client_context.hpp"
#include "agent_providers/http/event_source.hpp"
#include "stream/event_channel.hpp"

namespace agent_providers::anthropic {

// What one service event asks for: the events to send, in order, and whether the stream ends.
struct StreamStep {
  std::vector<agent_proto::StreamEvent> events;
  bool end = false;
};

class AnthropicStreamState {
 public:
  // Applies one service event (the JSON of an SSE message's data) by its "type":
  // message_start (input and cache counts), content_block_start (a tool_use block starts a tool
  // call under its index), content_block_delta (text, thinking, or input JSON of a started tool
  // call), content_block_stop (ends the tool call of the index), message_delta (stop reason,
  // output count), message_stop (usage, then done; ends), error (the service's message or
  // "Unknown stream error"; ends). Anything else asks for nothing.
  StreamStep handle(const agent_proto::Json& event);

 private:
  std::unordered_map<std::uint64_t, std::string> tool_ids_;
  agent_proto::StopReason stop_reason_ = agent_proto::StopReason::end_turn;
  std::uint64_t input_tokens_ = 0;
  std::uint64_t output_tokens_ = 0;
  std::uint64_t cache_read_tokens_ = 0;
  std::uint64_t cache_creation_tokens_ = 0;
};

// The producer task: reads `source` until the stream ends, an error item arrives ("SSE error:
// {why}" is sent) or a send fails because the receiver is gone. Data that is not JSON is skipped;
// data over `http::kInlineAnswerBytes` is parsed on `context`'s CPU pool.
boost::asio::awaitable<void> read_anthropic_stream(http::EventSource source,
                                                   std::shared_ptr<stream::EventChannel> channel,
                                                   std::shared_ptr<const http::ClientContext> context);

}  // namespace agent_providers::anthropic
