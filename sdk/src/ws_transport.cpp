/*
 * Connects a client to the runtime over a plain WebSocket and serves it with a reader coroutine
 * and a writer coroutine that share one stream on one strand. connect_ws parses the URL, resolves
 * the host, and connects over TCP and upgrades under one deadline; it then makes the queues and
 * spawns both tasks. Each envelope travels as one binary WebSocket message holding its encoded
 * frame. The reader decodes and queues incoming envelopes, skipping text messages and undecodable
 * data. The writer encodes outgoing envelopes and sends a Close when it stops.
 */
#include "ws_transport.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include "agent_async/log_completion.hpp"
#include "agent_log/dispatch.hpp"
#include "agent_proto/codec/frame_codec.hpp"
#include "agent_proto/codec/frame_format.hpp"
#include "agent_proto/codec/message_size_limit.hpp"
#include "agent_proto/net/loopback_host.hpp"
#include "transport_error_text.hpp"
#include "transport_queues.hpp"

namespace agent_sdk::client {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using agent_proto::Envelope;
using WsStream = websocket::stream<beast::tcp_stream>;

constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "agent_sdk";

// The parts of a WebSocket URL the connection needs.
struct WsAddress {
  bool secure = false;
  // The host as written, brackets of an IPv6 address included (for the Host header).
  std::string host_text;
  // The host to resolve: without brackets.
  std::string host;
  std::string port;
  // The request target: the path (at least "/") and the query.
  std::string resource;
};

std::expected<WsAddress, std::string> read_address(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(parsed.error().message());
  const auto& u = *parsed;
  WsAddress address;
  // Every scheme but wss counts as plain, including schemes that are not WebSocket at all.
  address.secure = u.scheme() == "wss";
  address.host_text = std::string(u.encoded_host());
  address.host = u.host_address();
  if (address.host.empty()) return std::unexpected(std::string("the URL names no host"));
  address.port = u.has_port() ? std::string(u.port()) : (address.secure ? "443" : "80");
  address.resource = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) address.resource += "?" + std::string(u.encoded_query());
  return address;
}

// Sends one Close message without code or reason; its outcome does not matter.
agent_async::Task<void> send_close(WsStream& stream) {
  auto [ignored] = co_await stream.async_close(websocket::close_reason{}, kAwaitTuple);
  (void)ignored;
}

agent_async::Task<void> run_ws_reader(std::shared_ptr<WsStream> stream, agent_async::QueueSender<Envelope> incoming) {
  beast::flat_buffer buffer;
  while (true) {
    // async_read appends to the buffer, so clearing it keeps each decode to one message's bytes.
    buffer.clear();
    auto [error, size] = co_await stream->async_read(buffer, kAwaitTuple);
    // A Close message, the end of the stream and every transport error end the reader.
    if (error) co_return;
    // Text messages are ignored without a warning.
    if (!stream->got_binary()) continue;
    std::string bytes = beast::buffers_to_string(buffer.data());
    auto decoded = agent_proto::codec::decode_from_bytes(bytes);
    if (!decoded) {
      agent_log::warn(kTarget, "WS envelope decode failed", {{"error", decoded.error().text()}});
      continue;
    }
    // Decoding succeeded but yielded no envelope, as when the message holds only part of a frame;
    // the message is dropped.
    if (!decoded->has_value()) {
      agent_log::warn(kTarget, "WS binary frame did not hold a complete envelope");
      continue;
    }
    const bool queued = co_await incoming.send(std::move(**decoded));
    if (!queued) co_return;
  }
}

agent_async::Task<void> run_ws_writer(std::shared_ptr<WsStream> stream, agent_async::QueueReceiver<Envelope> outgoing) {
  while (true) {
    auto envelope = co_await next_envelope(outgoing);
    if (!envelope) break;
    std::string frame;
    if (!agent_proto::codec::encode_to_bytes(*envelope, frame)) {
      agent_log::warn(kTarget, "WS envelope encode failed");
      break;
    }
    // Marks the message binary, the only kind this file's reader accepts.
    stream->binary(true);
    auto [error, written] = co_await stream->async_write(asio::buffer(frame), kAwaitTuple);
    if (error) {
      agent_log::warn(kTarget, "WS sink send failed", {{"error", error.message()}});
      break;
    }
  }
  // Every way out of the loop, normal or failed, ends with one Close attempt.
  co_await send_close(*stream);
}

void spawn_ws_reader(std::shared_ptr<WsStream> stream, agent_async::QueueSender<Envelope> incoming) {
  auto executor = stream->get_executor();
  asio::co_spawn(executor, run_ws_reader(std::move(stream), std::move(incoming)),
                 agent_async::LogCompletion{"client WebSocket reader"});
}

void spawn_ws_writer(std::shared_ptr<WsStream> stream, agent_async::QueueReceiver<Envelope> outgoing) {
  auto executor = stream->get_executor();
  asio::co_spawn(executor, run_ws_writer(std::move(stream), std::move(outgoing)),
                 agent_async::LogCompletion{"client WebSocket writer"});
}

// The connection's error text: a lapsed deadline in the Part's own words.
std::string connect_error_text(const boost::system::error_code& error) {
  // E.g. with a limit of 10 seconds, the text reads "timed out after 10 s".
  if (error == beast::error::timeout) return "timed out after " + std::to_string(kWebSocketConnectSeconds) + " s";
  return transport_error_text(error);
}

}  // namespace

agent_async::Task<std::expected<ClientQueues, std::string>> connect_ws(std::string url, bool sends_api_key) {
  auto address = read_address(url);
  if (!address) co_return std::unexpected(std::move(address).error());
  // This is only a warning; the connection still goes ahead when the key would travel unencrypted
  // to a remote host.
  if (sends_api_key && !address->secure && !agent_proto::net::is_loopback_host(address->host)) {
    agent_log::warn(kTarget, "API key sent in clear over ws:// to a non-loopback host", {{"host", address->host}});
  }

  const auto executor = co_await asio::this_coro::executor;
  const auto strand = asio::make_strand(executor);
  tcp::resolver resolver(strand);
  // Resolution runs before the deadline is set, so kWebSocketConnectSeconds does not bound it.
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(address->host, address->port, kAwaitTuple);
  if (resolve_error) co_return std::unexpected(transport_error_text(resolve_error));

  auto stream = std::make_shared<WsStream>(strand);
  auto& tcp_stream = beast::get_lowest_layer(*stream);
  // One deadline for the TCP connection and the upgrade together.
  tcp_stream.expires_after(std::chrono::seconds(kWebSocketConnectSeconds));
  auto [connect_error, endpoint] = co_await tcp_stream.async_connect(endpoints, kAwaitTuple);
  // A lapsed deadline arrives as beast's timeout error and becomes the timed-out text.
  if (connect_error) co_return std::unexpected(connect_error_text(connect_error));
  // Requests are small and may follow each other before an answer: none waits for the
  // acknowledgement of the one before it.
  boost::system::error_code no_delay_error;
  // A failure to set no-delay is ignored, and the connection goes on without it.
  tcp_stream.socket().set_option(tcp::no_delay(true), no_delay_error);
  if (address->secure) {
    // wss ends here, after the TCP connection is made, with an error text.
    tcp_stream.close();
    co_return std::unexpected(std::string("TLS is not supported"));
  }
  // The Host header uses the port actually connected; e.g. host_text [::1] on port 9000 gives
  // [::1]:9000.
  const std::string host_header = address->host_text + ":" + std::to_string(endpoint.port());
  auto [upgrade_error] = co_await stream->async_handshake(host_header, address->resource, kAwaitTuple);
  if (upgrade_error) co_return std::unexpected(connect_error_text(upgrade_error));
  // The deadline is lifted so the long-lived reads and writes are not cut off.
  tcp_stream.expires_never();
  // A message may hold one frame of the size limit and its prefix; a longer one ends the reader.
  stream->read_message_max(std::uint64_t{agent_proto::codec::max_message_size()} + agent_proto::codec::kLengthPrefixBytes);

  auto queues = make_transport_queues();
  if (!queues) co_return std::unexpected(std::move(queues).error());
  // The reader receives a copy of the stream pointer, keeping the stream alive while either task
  // runs.
  spawn_ws_reader(stream, std::move(queues->to_client));
  spawn_ws_writer(std::move(stream), std::move(queues->from_client));
  co_return std::move(queues->client);
}

}  // namespace agent_sdk::client
