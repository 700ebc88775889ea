#pragma once

// Starting the producer task of a streamed completion: the task runs on a strand of its own,
// sends the end marker when it finishes, and is stopped by the receiver's abort hook, which
// requests terminal cancellation on that strand (from any thread). A task that fails by an
// exception is logged and its channel closed, so the consumer is never left waiting.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent_providers/provider.hpp"
#include "stream/event_channel.hpp"

namespace agent_providers::stream {

// Spawns `task` (which must have been created to send into `channel`, and whose executor is
// `strand`) and returns the receiver of the stream, with `model` as the requested model id and
// the abort hook installed. `strand` must be a strand; the task runs only there.
std::unique_ptr<StreamReceiver> start_producer(boost::asio::any_io_executor strand,
                                               std::shared_ptr<EventChannel> channel, std::string model,
                                               boost::asio::awaitable<void> task);

}  // namespace agent_providers::stream
