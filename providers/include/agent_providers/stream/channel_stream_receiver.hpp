#pragma once

// The receiver of every streamed completion: the consumer's end of a bounded channel fed by one
// producer task (the adapter's reader of the service's event stream). It passes each event on
// to the consumer and records it, so that `result` assembles the same kind of answer a whole
// completion gives: the text, the tool calls in the order they started, the summed usage and the
// last stop reason. It does not read the service itself and never fails.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent_proto/json/json.hpp"
#include "agent_proto/types/completion_response.hpp"
#include "agent_proto/types/stream_event.hpp"
#include "agent_proto/types/usage_stats.hpp"
#include "agent_providers/provider.hpp"

namespace agent_providers::stream {

// The bounded channel between a producer task and its receiver (defined with the producer side).
class EventChannel;

// A tool call started and not yet ended: its name and the input text collected so far.
struct ToolCallBuilder {
  std::string name;
  std::string arguments;
};

class ChannelStreamReceiver final : public StreamReceiver {
 public:
  // Takes the receiving end of `events` and the requested model id, which becomes the `model`
  // of the result. The receiver starts empty: no text, no tool calls, zero usage, stop reason
  // end_turn.
  ChannelStreamReceiver(std::shared_ptr<EventChannel> events, std::string model);
  // Closes the channel, so the producer's next send fails; the abort hook is dropped unrun.
  ~ChannelStreamReceiver() override;
  ChannelStreamReceiver(const ChannelStreamReceiver&) = delete;
  ChannelStreamReceiver& operator=(const ChannelStreamReceiver&) = delete;

  // Installs the action that stops the producer task; `abort` runs it once. The action may run
  // on any thread and must only request the stop.
  void set_abort_hook(std::function<void()> hook);

  // Applies one event to the recorded state: texts are appended, tool calls started, extended
  // and ended (input parsed as JSON, text that is not JSON kept as a JSON string, no fragment at
  // all giving {}), usage added field by field (counts saturating), the stop reason set by
  // `Done`. Thinking deltas and errors change nothing. Used by `next` and `result`.
  void record(const agent_proto::StreamEvent& event);

  // The next event of the channel, recorded and then yielded; nothing once the producer has
  // ended and the channel is drained, after `abort`, or after `result`.
  agent_async::Task<std::optional<agent_proto::StreamEvent>> next() override;

  // Sets the stop reason to aborted and runs the abort hook once; events still waiting are never
  // recorded. A second call does nothing.
  void abort() override;

  // Records the events already waiting (unless aborted) without waiting for more, closes the
  // channel and yields the answer: one text block when there is text, then one tool_use block per
  // started id in start order (a call never ended gets its input parsed, or {"__partial": text}
  // when the text is not JSON). Never fails.
  agent_async::Task<ProviderResult<agent_proto::CompletionResponse>> result() override;

 private:
  struct FinishedToolCall {
    std::string name;
    agent_proto::Json input;
  };

  agent_proto::CompletionResponse assemble();

  std::string text_;
  std::vector<std::string> tool_order_;
  std::string model_;
  std::shared_ptr<EventChannel> events_;
  std::unordered_map<std::string, ToolCallBuilder> pending_;
  std::unordered_map<std::string, FinishedToolCall> finished_;
  agent_proto::UsageStats usage_;
  std::function<void()> abort_hook_;
  bool aborted_ = false;
  // Set when the producer's end was seen or `result` was called: nothing more comes.
  bool ended_ = false;
  agent_proto::StopReason stop_reason_ = agent_proto::StopReason::end_turn;
};

}  // namespace agent_providers::stream
