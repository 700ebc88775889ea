/*
 * Creates the two bounded queues of one client connection, and waits on a receiver end for its
 * next envelope by alternating wait and try_recv.
 */
#include "transport_queues.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

namespace agent_sdk::client {

agent_async::Task<std::optional<agent_proto::Envelope>> next_envelope(
    agent_async::QueueReceiver<agent_proto::Envelope>& queue) {
  while (true) {
    co_await queue.wait();
    auto envelope = queue.try_recv();
    if (envelope) co_return std::move(*envelope);
    // Any try_recv error other than closed loops back to waiting instead of ending the coroutine.
    if (envelope.error() == agent_async::QueueRecvError::closed) co_return std::nullopt;
  }
}

std::expected<TransportQueues, std::string> make_transport_queues() {
  auto incoming = agent_async::make_bounded_queue<agent_proto::Envelope>(kQueueCapacity);
  if (!incoming) return std::unexpected(std::move(incoming).error());
  auto outgoing = agent_async::make_bounded_queue<agent_proto::Envelope>(kQueueCapacity);
  if (!outgoing) return std::unexpected(std::move(outgoing).error());
  // The client gets outgoing's sender and incoming's receiver; the reader task gets incoming's
  // sender and the writer task gets outgoing's receiver.
  return TransportQueues{ClientQueues{std::move(outgoing->first), std::move(incoming->second)},
                         std::move(incoming->first), std::move(outgoing->second)};
}

}  // namespace agent_sdk::client
