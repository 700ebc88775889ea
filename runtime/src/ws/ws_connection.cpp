#include "ws/ws_connection.hpp"

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "agent_async/task_group.hpp"
#include "agent_log/dispatch.hpp"
#include "agent_proto/codec/frame_format.hpp"
#include "agent_proto/message/message.hpp"
#include "agent_runtime/server/connection_handshake.hpp"
#include "agent_runtime/server/incoming_dispatch.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "server/incoming_frame.hpp"
#include "ws/envelope_io.hpp"
#include "ws/log_target.hpp"
#include "ws/ws_stream.hpp"

namespace agent_runtime::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using agent_proto::FrameworkError;
using server::Transport;

constexpr auto kCloseTuple = asio::as_tuple(asio::use_awaitable);

// A writer keeps the memory of its largest batch up to this size between batches.
constexpr std::size_t kKeptWriteBytes = 64 * 1024;

// Sends one Close message without code or reason; its outcome does not matter.
template <class WsStream>
agent_async::Task<void> send_close(WsStream& stream) {
  auto [ignored] = co_await stream.async_close(beast::websocket::close_reason{}, kCloseTuple);
  static_cast<void>(ignored);
}

// The length of the frame at the front of `frames`, prefix included. The outbox holds whole
// frames only.
std::size_t frame_length(std::string_view frames) {
  const std::span<const char, agent_proto::codec::kLengthPrefixBytes> prefix(frames.data(),
                                                                            agent_proto::codec::kLengthPrefixBytes);
  return agent_proto::codec::kLengthPrefixBytes + agent_proto::codec::decode_length_prefix(prefix);
}

// Drains the connection's outbox, one binary message per frame, in order, until the outbox ends
// or a send fails; then sends one Close message. A writer stopped by the connection's clean-up
// (`ending` set first) sends nothing more: what it had not sent is dropped.
template <class WsStream>
agent_async::Task<void> run_writer(std::string handle, router::Outbox outbox, std::shared_ptr<WsStream> stream,
                                   std::shared_ptr<const std::atomic<bool>> ending) {
  std::string frames;
  for (;;) {
    const bool taken = co_await outbox->take(frames);
    if (!taken) break;
    std::string_view rest = frames;
    while (!rest.empty()) {
      const std::size_t length = frame_length(rest);
      auto sent = co_await send_frame_ws(*stream, rest.substr(0, length));
      if (!sent) {
        if (ending->load()) co_return;
        // A connection given up as a slow consumer has had its socket shut: its send fails as a
        // matter of course, and the warning was logged already.
        if (!outbox->was_given_up()) {
          agent_log::error(kWsLogTarget, "WS writer failed", {{"extension", handle}, {"error", sent.error().text()}});
        }
        outbox->close();
        co_await send_close(*stream);
        co_return;
      }
      rest.remove_prefix(length);
    }
    if (frames.capacity() > kKeptWriteBytes) {
      std::string().swap(frames);
    } else {
      frames.clear();
    }
  }
  if (ending->load()) co_return;
  co_await send_close(*stream);
}

// Makes a Close from the peer end the connection as soon as it is answered; the flag returned
// tells whether the Close has arrived. A peer sends nothing after its Close, and the read that
// meets it answers it, then waits for the peer to close its side of the socket (over TLS, first
// for its TLS close): a peer that neither reads nor closes, such as one that gave up waiting
// because its Close came behind a large message, would hold that read, and the connection's
// clean-up after it, for as long as it keeps the socket. So the socket's reading side is shut as
// the Close arrives: the answer still goes out, and the read ends once it is written. Call it
// once, before the first read, on the stream's strand.
template <class WsStream>
std::shared_ptr<const bool> end_reading_at_peer_close(WsStream& stream) {
  auto arrived = std::make_shared<bool>(false);
  stream.control_callback([arrived, &socket = beast::get_lowest_layer(stream)](beast::websocket::frame_type kind,
                                                                                beast::string_view) {
    if (kind != beast::websocket::frame_type::close) return;
    *arrived = true;
    boost::system::error_code unshut;
    socket.shutdown(asio::ip::tcp::socket::shutdown_receive, unshut);
  });
  return arrived;
}

// The next binary message of `stream` decoded: a large frame on the server's CPU pool, awaited,
// so that the io thread serves the other connections meanwhile and this connection's next
// messages wait for it; any other in place. A failed read is the frame's envelope error; one
// that met the peer's Close (`peer_closed`, end_reading_at_peer_close) is the stream's close,
// also over TLS, where the TLS close fails on the shut reading side. None when the task was
// cancelled while the pool decoded (decode_on).
template <class WsStream>
agent_async::Task<std::optional<server::IncomingFrame>> read_incoming(const server::RuntimeServer& server,
                                                                      WsStream& stream, const bool& peer_closed) {
  auto bytes = co_await read_binary_ws(stream);
  if (!bytes) {
    FrameworkError failure = peer_closed ? ws_stream_closed() : std::move(bytes).error();
    co_return server::IncomingFrame{std::unexpected(std::move(failure)), std::unexpected(std::string())};
  }
  if (agent_async::BlockingPool* pool = server::decoding_pool(server, bytes->size())) {
    server::FrameDecoder decode = [&bytes] { return decode_binary_ws(*bytes); };
    std::optional<server::IncomingFrame> decoded = co_await server::decode_on(*pool, std::move(decode));
    co_return decoded;
  }
  co_return server::incoming_frame(decode_binary_ws(*bytes));
}

// Reads and dispatches every message after the Register until a read yields no envelope.
template <class WsStream>
agent_async::Task<void> ws_read_loop(std::shared_ptr<const server::RuntimeServer> server, WsStream& stream,
                                     const std::string& handle) {
  while (true) {
    auto bytes = co_await read_binary_ws(stream);
    if (!bytes) co_return;
    std::optional<server::IncomingFrame> incoming;
    agent_async::BlockingPool* const pool = server::decoding_pool(*server, bytes->size());
    if (pool != nullptr) {
      server::FrameDecoder decode = [&bytes] { return decode_binary_ws(*bytes); };
      std::optional<server::IncomingFrame> decoded = co_await server::decode_on(*pool, std::move(decode));
      if (!decoded) co_return;
      incoming.emplace(std::move(*decoded));
    } else {
      incoming.emplace(server::incoming_frame(decode_binary_ws(*bytes)));
    }
    // A message that is no envelope ends the connection; one that is no message is logged and
    // skipped. Either way a large message is freed where it was decoded.
    const bool ends = !incoming->envelope;
    if (!ends && !incoming->message) {
      agent_log::warn(kWsLogTarget, "Failed to parse WS message", {{"extension", handle}, {"error", incoming->message.error()}});
    } else if (!ends) {
      co_await server::dispatch_incoming(server, handle, *incoming->envelope, std::move(*incoming->message));
    }
    if (pool != nullptr) server::release_on(*pool, std::move(*incoming), std::move(*bytes));
    if (ends) co_return;
  }
}

}  // namespace

template <class WsStream>
agent_async::Task<std::expected<void, FrameworkError>> handle_ws_connection(
    std::shared_ptr<WsStream> stream, std::shared_ptr<const server::RuntimeServer> server) {
  stream->read_message_max(read_message_limit());
  // Envelopes are small and answered one by one: none waits for the acknowledgement of the one
  // before it.
  boost::system::error_code ignored;
  beast::get_lowest_layer(*stream).set_option(asio::ip::tcp::no_delay(true), ignored);
  const std::shared_ptr<const bool> peer_closed = end_reading_at_peer_close(*stream);
  std::optional<server::IncomingFrame> read = co_await read_incoming(*server, *stream, *peer_closed);
  // Cancelled while its first message was decoded: the connection ends as if it had not been read.
  if (!read) co_return std::expected<void, FrameworkError>();
  server::IncomingFrame& first = *read;
  if (!first.envelope) {
    agent_log::warn(kWsLogTarget, "Failed to read initial WS envelope", {{"error", first.envelope.error().text()}});
    co_return std::expected<void, FrameworkError>();
  }
  if (!first.message) {
    agent_log::warn(kWsLogTarget, "Initial WS envelope parse failed", {{"error", first.message.error()}});
    co_return std::expected<void, FrameworkError>();
  }

  server::HandshakeOutcome outcome =
      co_await server::admit_register(server, *first.envelope, std::move(*first.message), Transport::websocket);
  if (auto* refusal = std::get_if<server::Refusal>(&outcome)) {
    // The peer learns why, when it still reads; the connection ends either way.
    auto sent = co_await send_envelope_ws(*stream, refusal->reply);
    static_cast<void>(sent);
    co_return std::expected<void, FrameworkError>();
  }
  auto& admission = std::get<server::Admission>(outcome);
  const std::string handle = admission.handle;
  auto acked = co_await send_envelope_ws(*stream, admission.ack);
  if (!acked) {
    co_await server::release_connection(server, handle, Transport::websocket, false);
    co_return std::unexpected(std::move(acked).error());
  }
  server::announce_registration(*server, admission, Transport::websocket);
  const bool declared_schedules = !admission.schedules.empty();
  co_await server::register_declared(server, handle, std::move(admission.schedules), Transport::websocket);
  agent_log::info(kWsLogTarget, "WS extension registered", {{"extension", admission.id}, {"handle", handle}});

  // A slow consumer is ended by shutting the stream's socket from the sender's thread: only the
  // descriptor is touched, never the WebSocket's state, which belongs to the strand.
  admission.outbox->set_closer([weak = std::weak_ptr<WsStream>(stream)] {
    if (auto open = weak.lock()) ::shutdown(beast::get_lowest_layer(*open).native_handle(), SHUT_RDWR);
  });
  admission.outbox->set_encoding_pool(server->cpu());
  // The writer shares the connection's strand, where the clean-up emits its stop signal.
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  auto ending = std::make_shared<std::atomic<bool>>(false);
  const std::optional<agent_async::TaskGroup::TaskId> writer = server->tasks().spawn_on_strand(
      strand, "WS writer", run_writer(handle, admission.outbox, stream, std::shared_ptr<const std::atomic<bool>>(ending)));
  co_await ws_read_loop(server, *stream, handle);

  // A read loop ended by a cancellation of this task (the server stopping) still leaves nothing
  // behind: the clean-up runs whole, and a cancellation during it is ignored.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  ending->store(true);
  co_await server::release_connection(server, handle, Transport::websocket, declared_schedules);
  if (writer) server->tasks().cancel(*writer);
  // The writer may be in a Close message's wait for the peer's answer, which reads on as long as
  // the peer sends and can miss the cancellation: the connection is over, so its socket is shut,
  // which ends whatever is still pending on it.
  beast::get_lowest_layer(*stream).shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  server::announce_disconnect(*server, handle, Transport::websocket);
  co_return std::expected<void, FrameworkError>();
}

template agent_async::Task<std::expected<void, FrameworkError>> handle_ws_connection(
    std::shared_ptr<PlainWsStream>, std::shared_ptr<const server::RuntimeServer>);
template agent_async::Task<std::expected<void, FrameworkError>> handle_ws_connection(
    std::shared_ptr<TlsWsStream>, std::shared_ptr<const server::RuntimeServer>);

}  // namespace agent_runtime::ws
