#include "agent_runtime/server/unix_connection.hpp"

#include <exception>
#include <random>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "agent_proto/message/message.hpp"
#include "agent_runtime/server/connection_handshake.hpp"
#include "agent_runtime/server/incoming_dispatch.hpp"
#include "agent_runtime/server/runtime_server.hpp"

namespace agent_runtime::server {
namespace {

namespace asio = boost::asio;
using agent_proto::Envelope;
using agent_proto::FrameworkError;
using agent_proto::codec::UnixStream;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Drains the connection's queue into the socket, in order, until the queue ends or a write
// fails; then shuts the writing direction of the socket.
// `stop` is the signal bound to the writer's cancellation slot, kept alive here for as long as
// the writer runs.
agent_async::Task<void> run_writer(std::string handle,
                                   agent_async::QueueReceiver<agent_proto::OutgoingEnvelope> outgoing,
                                   std::shared_ptr<UnixStream> socket,
                                   [[maybe_unused]] std::shared_ptr<asio::cancellation_signal> stop) {
  while (true) {
    auto next = outgoing.try_recv();
    if (!next) {
      if (next.error() != agent_async::QueueRecvError::empty) break;
      co_await outgoing.wait();
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) break;
      continue;
    }
    auto written = co_await agent_proto::codec::write_envelope(*socket, *next);
    if (!written) {
      spdlog::error("Failed to write to extension extension={} error={}", handle, written.error().text());
      break;
    }
  }
  boost::system::error_code ignored;
  socket->shutdown(UnixStream::shutdown_send, ignored);
}

// Reads and dispatches every message after the Register until the stream ends, a read fails
// or a Shutdown message has been dispatched.
agent_async::Task<void> read_loop(std::shared_ptr<const RuntimeServer> server, agent_proto::codec::FrameReader& reader,
                                  const std::string& handle) {
  while (true) {
    auto envelope = co_await reader.read_envelope();
    if (!envelope) co_return;
    auto message = envelope->to_message();
    if (!message) {
      spdlog::warn("Failed to parse message extension={} error={}", handle,
                   envelope->describe_conversion_failure(message.error()));
      continue;
    }
    const bool shutdown = message->kind() == agent_proto::MessageKind::Shutdown;
    co_await dispatch_incoming(server, handle, *envelope, std::move(*message));
    if (shutdown) co_return;
  }
}

agent_async::Task<void> run_connection(std::shared_ptr<const RuntimeServer> server, UnixStream socket) {
  auto ended = co_await handle_connection(std::move(server), std::move(socket));
  if (!ended) spdlog::error("Connection handler error error={}", ended.error().text());
}


}  // namespace

// Outside the anonymous namespace: the accept loop's coroutine frame holds the shared state.
namespace unix_detail {

// What the accept loop and its shutdown watcher share; both run on the loop's strand.
struct ShutdownState {
  bool seen = false;
  // The loop's listener while the loop runs.
  UnixAcceptor* acceptor = nullptr;
};

// Waits for the shutdown signal (a message, or no sender left), then marks it seen and cancels
// the pending accept, which ends the loop's wait.
agent_async::Task<void> watch_shutdown(agent_async::QueueReceiver<std::monostate> shutdown,
                                       std::shared_ptr<ShutdownState> state) {
  while (true) {
    auto signal = shutdown.try_recv();
    if (signal.has_value() || signal.error() == agent_async::QueueRecvError::closed) break;
    co_await shutdown.wait();
  }
  state->seen = true;
  if (state->acceptor != nullptr) {
    boost::system::error_code ignored;
    state->acceptor->cancel(ignored);
  }
}

// The accept loop proper, on a strand shared with its watcher; connections are spawned on
// `connections`.
agent_async::Task<void> accept_on_strand(std::shared_ptr<const RuntimeServer> server, UnixAcceptor acceptor,
                                         agent_async::QueueReceiver<std::monostate> shutdown,
                                         asio::any_io_executor connections) {
  auto state = std::make_shared<ShutdownState>();
  state->acceptor = &acceptor;
  asio::co_spawn(co_await asio::this_coro::executor, watch_shutdown(std::move(shutdown), state), asio::detached);
  std::minstd_rand coin(std::random_device{}());
  while (!state->seen) {
    auto [error, socket] = co_await acceptor.async_accept(kUseTuple);
    if (state->seen) {
      // A connection and the signal ready together: either may be taken.
      if (error || (coin() & 1U) == 0) break;
    } else if (error) {
      spdlog::error("Failed to accept connection error={}", error.message());
      continue;
    }
    asio::co_spawn(connections, run_connection(server, std::move(socket)), asio::detached);
  }
  state->acceptor = nullptr;
  spdlog::info("Runtime server shutting down");
  boost::system::error_code ignored;
  acceptor.close(ignored);
}

}  // namespace unix_detail

agent_async::Task<std::expected<void, FrameworkError>> handle_connection(std::shared_ptr<const RuntimeServer> server,
                                                                         UnixStream accepted) {
  auto socket = std::make_shared<UnixStream>(std::move(accepted));
  agent_proto::codec::FrameReader reader(*socket);
  auto first = co_await reader.read_envelope();
  if (!first) co_return std::unexpected(std::move(first).error());
  auto message = first->to_message();
  if (!message) {
    co_return std::unexpected(FrameworkError(agent_proto::FrameworkErrorCode::ProtoMalformedMessage,
                                             first->describe_conversion_failure(message.error())));
  }

  HandshakeOutcome outcome = co_await admit_register(server, *first, std::move(*message), Transport::unix_socket);
  if (auto* refusal = std::get_if<Refusal>(&outcome)) {
    auto written = co_await agent_proto::codec::write_envelope(*socket, refusal->reply);
    if (!written) co_return std::unexpected(std::move(written).error());
    co_return std::expected<void, FrameworkError>();
  }
  auto& admission = std::get<Admission>(outcome);
  const std::string handle = admission.handle;
  auto acked = co_await agent_proto::codec::write_envelope(*socket, admission.ack);
  if (!acked) {
    release_connection(*server, handle, Transport::unix_socket);
    co_return std::unexpected(std::move(acked).error());
  }
  announce_registration(*server, admission);

  // The writer runs on a strand of its own and its stop signal is emitted there: the io_context
  // has several threads, and a cancellation signal must not be emitted while the task bound to
  // it runs (or wakes, as its queue ends) on another.
  auto stop_writer = std::make_shared<asio::cancellation_signal>();
  const asio::any_io_executor writer_strand = asio::make_strand(co_await asio::this_coro::executor);
  asio::co_spawn(writer_strand, run_writer(handle, std::move(admission.outgoing), socket, stop_writer),
                 asio::bind_cancellation_slot(stop_writer->slot(), asio::detached));
  co_await read_loop(server, reader, handle);

  release_connection(*server, handle, Transport::unix_socket);
  asio::post(writer_strand, [stop_writer] { stop_writer->emit(asio::cancellation_type::terminal); });
  announce_disconnect(*server, handle);
  co_return std::expected<void, FrameworkError>();
}

agent_async::Task<void> run_accept_loop(std::shared_ptr<const RuntimeServer> server, UnixAcceptor acceptor,
                                        agent_async::QueueReceiver<std::monostate> shutdown) {
  // The loop and its watcher share the listener and the flag: they run on a strand of their
  // own, whatever executor the loop is awaited on (the runtime's io_context has several threads).
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_await asio::co_spawn(
      asio::make_strand(executor),
      unix_detail::accept_on_strand(std::move(server), std::move(acceptor), std::move(shutdown), executor),
      asio::use_awaitable);
}

}  // namespace agent_runtime::server
