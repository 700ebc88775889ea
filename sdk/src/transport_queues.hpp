#pragma once

// The two queues of one client connection, made when the connection opens: the incoming queue
// (the reader task sends, the client receives) and the outgoing queue (the client sends, the
// writer task receives), each of kQueueCapacity envelopes.

#include <expected>
#include <optional>
#include <string>

#include "agent_async/bounded_queue.hpp"
#include "agent_async/task.hpp"
#include "agent_proto/message/envelope.hpp"
#include "agent_sdk/client/runtime_client.hpp"

namespace agent_sdk::client {

struct TransportQueues {
  // The client's ends.
  ClientQueues client;
  // The reader task's end of the incoming queue.
  agent_async::QueueSender<agent_proto::Envelope> to_client;
  // The writer task's end of the outgoing queue.
  agent_async::QueueReceiver<agent_proto::Envelope> from_client;
};

// The next envelope of `queue`, waiting for one; none once every sender is gone and everything
// queued has been taken. The caller awaits at once and is the queue's one reader.
[[nodiscard]] agent_async::Task<std::optional<agent_proto::Envelope>> next_envelope(
    agent_async::QueueReceiver<agent_proto::Envelope>& queue);

// Both queues, or the text of the allocation failure.
[[nodiscard]] std::expected<TransportQueues, std::string> make_transport_queues();

}  // namespace agent_sdk::client
