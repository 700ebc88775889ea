/*
 * Consumes a stream's events from an `EventChannel`, passes each to the caller through `next`, and
 * records it so `result` can assemble a whole `CompletionResponse`. Text deltas are concatenated
 * and tool calls are built from start, deltas and end, in start order. Usage is summed with
 * saturation, and the last done event's stop reason is kept. `abort` runs the abort hook at most
 * once. `result` takes only what is already buffered, closes the channel and builds the response.
 */
#include "agent_providers/stream/channel_stream_receiver.hpp"

#include <limits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/json/text_reader.hpp"
#include "stream/event_channel.hpp"

namespace agent_providers::stream {

namespace {

using agent_proto::ContentBlock;
using agent_proto::Json;
using agent_proto::StreamEvent;

// Clamps at the uint64 maximum instead of wrapping, so repeated usage events cannot overflow a
// counter.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The input of a tool call: its collected text parsed as JSON. No fragment at all gives {}, as
// a whole completion gives for a call without arguments.
std::optional<Json> parse_arguments(const std::string& arguments) {
  if (arguments.empty()) return Json::object();
  auto parsed = agent_proto::json::parse(arguments);
  // Invalid JSON yields nullopt, so each caller picks its own fallback.
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

ChannelStreamReceiver::ChannelStreamReceiver(std::shared_ptr<EventChannel> events, std::string model)
    : model_(std::move(model)), events_(std::move(events)) {}

ChannelStreamReceiver::~ChannelStreamReceiver() {
  // Closing makes the producer's next send fail, which stops it even when `result` was never
  // called.
  if (events_) events_->close();
}

void ChannelStreamReceiver::set_abort_hook(std::function<void()> hook) { abort_hook_ = std::move(hook); }

void ChannelStreamReceiver::record(const StreamEvent& event) {
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, StreamEvent::TextDelta>) {
          text_ += e.delta;
        } else if constexpr (std::is_same_v<E, StreamEvent::ToolCallStart>) {
          // A second start for the same id appends it to `tool_order_` again and discards the
          // arguments collected so far.
          tool_order_.push_back(e.id);
          pending_.insert_or_assign(e.id, ToolCallBuilder{e.name, {}});
        } else if constexpr (std::is_same_v<E, StreamEvent::ToolCallDelta>) {
          // Fragments for an id that was never started are dropped.
          if (auto found = pending_.find(e.id); found != pending_.end()) found->second.arguments += e.delta;
        } else if constexpr (std::is_same_v<E, StreamEvent::ToolCallEnd>) {
          auto found = pending_.find(e.id);
          // An end with no open start, such as a second end, is ignored.
          if (found == pending_.end()) return;
          ToolCallBuilder builder = std::move(found->second);
          pending_.erase(found);
          auto input = parse_arguments(builder.arguments);
          // Text that is not JSON is kept as it came, as a JSON string.
          Json value = input ? std::move(*input) : Json(builder.arguments);
          finished_.insert_or_assign(e.id, FinishedToolCall{std::move(builder.name), std::move(value)});
        } else if constexpr (std::is_same_v<E, StreamEvent::Usage>) {
          usage_.tokens_in = saturating_add(usage_.tokens_in, e.tokens_in);
          usage_.tokens_out = saturating_add(usage_.tokens_out, e.tokens_out);
          usage_.cache_read_tokens = saturating_add(usage_.cache_read_tokens, e.cache_read_tokens);
          usage_.cache_write_tokens = saturating_add(usage_.cache_write_tokens, e.cache_write_tokens);
          // Cost is a plain double sum, with no clamp.
          usage_.cost_usd += e.cost_usd;
        } else if constexpr (std::is_same_v<E, StreamEvent::Done>) {
          stop_reason_ = e.stop_reason;
        }
        // ThinkingDelta and Error reach the consumer through `next` only.
      },
      static_cast<const StreamEvent::variant&>(event));
}

agent_async::Task<std::optional<StreamEvent>> ChannelStreamReceiver::next() {
  // Once aborted or ended, `next` returns nothing without touching the channel.
  if (aborted_ || ended_ || !events_) co_return std::nullopt;
  auto event = co_await events_->receive();
  if (!event) {
    // Marking the stream ended makes `result` skip draining.
    ended_ = true;
    co_return std::nullopt;
  }
  record(*event);
  co_return event;
}

void ChannelStreamReceiver::abort() {
  if (aborted_) return;
  aborted_ = true;
  stop_reason_ = agent_proto::StopReason::aborted;
  // The hook is cleared before it runs, so a repeated abort or a later `result` cannot run it
  // again.
  auto hook = std::exchange(abort_hook_, nullptr);
  if (hook) hook();
}

agent_async::Task<ProviderResult<agent_proto::CompletionResponse>> ChannelStreamReceiver::result() {
  // Never waits: events the producer has not yet sent are not collected, so a `result` called
  // mid-stream is built from what had arrived.
  if (!aborted_ && !ended_ && events_) {
    while (auto event = events_->try_receive()) record(*event);
  }
  ended_ = true;
  abort_hook_ = nullptr;
  if (events_) events_->close();
  co_return assemble();
}

agent_proto::CompletionResponse ChannelStreamReceiver::assemble() {
  agent_proto::CompletionResponse response;
  // All text goes into a single leading block.
  if (!text_.empty()) response.content.emplace_back(ContentBlock::Text{text_});
  for (const auto& id : tool_order_) {
    if (auto done = finished_.find(id); done != finished_.end()) {
      response.content.emplace_back(
          ContentBlock::ToolUse{id, std::move(done->second.name), std::move(done->second.input)});
      // Erasing the entry means an id listed twice in `tool_order_` yields one block.
      finished_.erase(done);
    } else if (auto open = pending_.find(id); open != pending_.end()) {
      auto input = parse_arguments(open->second.arguments);
      // A call still open is parsed from its partial arguments. Text that is not JSON is wrapped
      // as {"__partial": text}, unlike a finished call, which keeps the plain string.
      Json value = input ? std::move(*input) : Json{{"__partial", open->second.arguments}};
      response.content.emplace_back(ContentBlock::ToolUse{id, std::move(open->second.name), std::move(value)});
      pending_.erase(open);
    }
    // Otherwise the id was started again and its block is already out.
  }
  response.stop_reason = stop_reason_;
  response.model = model_;
  response.usage = usage_;
  return response;
}

}  // namespace agent_providers::stream
