/*
 * Wraps an asio concurrent channel of optional events: an engaged optional is an event and an
 * empty one is the end marker. A send reports false when the channel completes it with an error.
 * Receiving the marker closes the channel, so later receives and sends fail at once.
 */
#include "stream/event_channel.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent_providers::stream {

namespace asio = boost::asio;

EventChannel::EventChannel(asio::any_io_executor executor, std::size_t capacity)
    : channel_(std::move(executor), std::max<std::size_t>(capacity, 1)) {}

asio::awaitable<bool> EventChannel::send(agent_proto::StreamEvent event) {
  auto [ec] = co_await channel_.async_send(boost::system::error_code{}, Message(std::move(event)),
                                           asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<bool> EventChannel::finish() {
  auto [ec] = co_await channel_.async_send(boost::system::error_code{}, Message(), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<std::optional<agent_proto::StreamEvent>> EventChannel::receive() {
  auto [ec, message] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  // At the end marker the channel closes itself; the empty optional is returned as the "nothing"
  // result.
  if (!message) channel_.close();
  co_return std::move(message);
}

std::optional<agent_proto::StreamEvent> EventChannel::try_receive() {
  Message taken;
  // The handler runs only when a message is waiting; otherwise `taken` stays empty.
  channel_.try_receive([&taken, this](boost::system::error_code ec, Message message) {
    if (ec) return;
    if (!message) channel_.close();
    taken = std::move(message);
  });
  return taken;
}

void EventChannel::close() { channel_.close(); }

}  // namespace agent_providers::stream
