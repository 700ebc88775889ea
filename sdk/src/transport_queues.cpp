#include "transport_queues.hpp"

#include <utility>

namespace agent_sdk::client {

std::expected<TransportQueues, std::string> make_transport_queues() {
  auto incoming = agent_async::make_bounded_queue<agent_proto::Envelope>(kQueueCapacity);
  if (!incoming) return std::unexpected(std::move(incoming).error());
  auto outgoing = agent_async::make_bounded_queue<agent_proto::Envelope>(kQueueCapacity);
  if (!outgoing) return std::unexpected(std::move(outgoing).error());
  return TransportQueues{ClientQueues{std::move(outgoing->first), std::move(incoming->second)},
                         std::move(incoming->first), std::move(outgoing->second)};
}

}  // namespace agent_sdk::client
