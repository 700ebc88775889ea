#pragma once

// Starting the producer task of a streamed completion: the task runs on a strand of its own,
// sends the end marker when it finishes, and is stopped by the receiver's abort hook, which
// requests terminal cancellation on that strand (from any thread). A task that fails by an
// exception is logged and its channel closed, so the consumer is never left waiting.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent_proto/json/text_reader.hpp"
#include "agent_providers/http/client_context.hpp"
#include "agent_providers/http/event_source.hpp"
#include "agent_providers/provider.hpp"
#include "stream/event_channel.hpp"

namespace agent_providers::stream {

// The reader task of one adapter: reads the service's event stream and sends into the channel,
// parsing large event data on the context's CPU pool (`parse_message_data`).
using StreamReader = boost::asio::awaitable<void> (*)(http::EventSource, std::shared_ptr<EventChannel>,
                                                     std::shared_ptr<const http::ClientContext>);

// Makes a channel of `capacity` events, spawns `reader` on a new strand of the caller's executor
// with `source`, the channel and `context` (not null), and returns the receiver of the stream,
// with `model` as the requested model id and the abort hook installed. Returns at once; nothing
// is read yet.
boost::asio::awaitable<std::unique_ptr<StreamReceiver>> start_stream(
    http::EventSource source, StreamReader reader, std::size_t capacity, std::string model,
    std::shared_ptr<const http::ClientContext> context);

// For a reader task: the data of the next message of `source`. Nothing when the source is over;
// an error item of the source is first sent into `channel` as the error event "SSE error: {why}".
// Open notices are skipped.
boost::asio::awaitable<std::optional<std::string>> next_message_data(http::EventSource& source, EventChannel& channel);

// For a reader task: `data` read as JSON, as `agent_proto::json::parse` reads it; in place, or on
// `context`'s CPU pool when it is longer than `http::kInlineAnswerBytes`. The reader resumes on
// its strand.
boost::asio::awaitable<agent_proto::json::Result<agent_proto::Json>> parse_message_data(
    const http::ClientContext& context, std::string data);

}  // namespace agent_providers::stream
