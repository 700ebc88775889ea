/*
 * Connects a client to the runtime over a Unix-domain stream socket and serves the connection with
 * two coroutines spawned on the socket's strand. connect_uds builds the endpoint, connects, makes
 * the queues and hands a shared pointer to the one socket to each task, so the socket lives until
 * both tasks have ended. The reader moves each envelope it reads into the incoming queue. The
 * writer drains the outgoing queue and then half-closes the socket.
 */
#include "uds_transport.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_async/log_completion.hpp"
#include "agent_log/dispatch.hpp"
#include "transport_error_text.hpp"
#include "transport_queues.hpp"

namespace agent_sdk::client {

namespace {

namespace asio = boost::asio;
using agent_proto::Envelope;
using agent_proto::codec::UnixStream;

// Makes an awaited operation return its error code in a tuple instead of throwing, so a failed
// connect becomes a returned text.
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

agent_async::Task<void> run_uds_reader(std::shared_ptr<UnixStream> socket, agent_async::QueueSender<Envelope> incoming) {
  agent_proto::codec::FrameReader reader(*socket);
  while (true) {
    auto envelope = co_await reader.read_envelope();
    // The end of the stream and every fault end the reader alike: the client learns of it
    // through its incoming queue, which closes when this task drops its sender.
    if (!envelope) co_return;
    const bool queued = co_await incoming.send(std::move(*envelope));
    // When the incoming queue refuses the envelope, the reader stops and drops its sender.
    if (!queued) co_return;
  }
}

agent_async::Task<void> run_uds_writer(std::shared_ptr<UnixStream> socket,
                                       agent_async::QueueReceiver<Envelope> outgoing) {
  while (true) {
    auto envelope = co_await next_envelope(outgoing);
    // No envelope means every client sender is gone and the queue is drained, which ends the
    // writer normally.
    if (!envelope) break;
    auto written = co_await agent_proto::codec::write_envelope(*socket, *envelope);
    if (!written) {
      agent_log::warn("agent_sdk", "UDS writer failed", {{"error", written.error().text()}});
      break;
    }
  }
  boost::system::error_code ignored;
  // Only the sending side is shut, so the reader can still take what arrives; a shutdown error is
  // ignored.
  socket->shutdown(asio::socket_base::shutdown_send, ignored);
}

}  // namespace

void spawn_uds_reader(std::shared_ptr<UnixStream> socket, agent_async::QueueSender<Envelope> incoming) {
  auto executor = socket->get_executor();
  asio::co_spawn(executor, run_uds_reader(std::move(socket), std::move(incoming)),
                 agent_async::LogCompletion{"client socket reader"});
}

void spawn_uds_writer(std::shared_ptr<UnixStream> socket, agent_async::QueueReceiver<Envelope> outgoing) {
  auto executor = socket->get_executor();
  asio::co_spawn(executor, run_uds_writer(std::move(socket), std::move(outgoing)),
                 agent_async::LogCompletion{"client socket writer"});
}

agent_async::Task<std::expected<ClientQueues, std::string>> connect_uds(std::string path) {
  const auto executor = co_await asio::this_coro::executor;
  // A fresh strand serializes the reader and the writer, which share this socket.
  auto socket = std::make_shared<UnixStream>(asio::make_strand(executor));
  asio::local::stream_protocol::endpoint endpoint;
  try {
    endpoint = asio::local::stream_protocol::endpoint(path);
  } catch (const boost::system::system_error& failure) {
    // A path longer than a socket address holds.
    co_return std::unexpected(transport_error_text(failure.code()));
  }
  auto [error] = co_await socket->async_connect(endpoint, kAwaitTuple);
  if (error) co_return std::unexpected(transport_error_text(error));
  auto queues = make_transport_queues();
  if (!queues) co_return std::unexpected(std::move(queues).error());
  // The reader gets a copy of the pointer, keeping the socket alive while either task runs.
  spawn_uds_reader(socket, std::move(queues->to_client));
  spawn_uds_writer(std::move(socket), std::move(queues->from_client));
  co_return std::move(queues->client);
}

}  // namespace agent_sdk::client
