#pragma once

// The bounded channel of a streamed completion. The producer task sends events and, when it
// ends normally, an end marker (closing the channel would drop the events still buffered); the
// receiver takes them and closes the channel when it is done, which makes the producer's next
// send fail. Thread-safe: producer and consumer run on different strands.

#include <cstddef>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "agent_proto/types/stream_event.hpp"
#include "agent_providers/stream/channel_stream_receiver.hpp"

namespace agent_providers::stream {

class EventChannel {
 public:
  // A channel holding at most `capacity` (at least 1) events before a send waits.
  EventChannel(boost::asio::any_io_executor executor, std::size_t capacity);

  // Producer side. Waits while the channel is full; true when the event was taken into the
  // channel, false when the receiver has closed it or the producer task was cancelled.
  boost::asio::awaitable<bool> send(agent_proto::StreamEvent event);
  // Sends the end marker, after every event sent before it.
  boost::asio::awaitable<bool> finish();

  // Consumer side. The next event; nothing at the end marker or when the channel is closed
  // (after the end marker the channel closes itself).
  boost::asio::awaitable<std::optional<agent_proto::StreamEvent>> receive();
  // An event already waiting, without waiting; nothing when none waits or at the end.
  std::optional<agent_proto::StreamEvent> try_receive();
  // Closes the channel; events still buffered are dropped and pending sends fail.
  void close();

 private:
  using Message = std::optional<agent_proto::StreamEvent>;
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Message)>;

  Channel channel_;
};

}  // namespace agent_providers::stream
