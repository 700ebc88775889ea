#pragma once

// A stand-in extension over a WebSocket, the twin of StandInExtension (stand_in_extension.hpp):
// a blocking Beast client on 127.0.0.1 driven from the test's thread. Envelopes go one frame per
// binary message; it also sends raw binary and text messages, pings and Close, or drops the
// connection without a Close. Every wait for the runtime is bounded by the socket's receive limit
// (StandInExtension::kReceiveLimitSeconds), so a runtime that never answers fails the test.

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "agent_proto/codec/frame_codec.hpp"
#include "support/stand_in_extension.hpp"

namespace agent_runtime::test_support {

class WsStandIn : public FramedStandIn<WsStandIn> {
 public:
  explicit WsStandIn(std::uint16_t port) : stream_(io_) {
    using boost::asio::ip::tcp;
    auto& socket = stream_.next_layer();
    socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    socket.set_option(tcp::no_delay(true));
    timeval limit{StandInExtension::kReceiveLimitSeconds, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    stream_.handshake("127.0.0.1:" + std::to_string(port), "/");
    stream_.read_message_max(std::uint64_t{1} << 33);
  }
  WsStandIn(const WsStandIn&) = delete;
  WsStandIn& operator=(const WsStandIn&) = delete;

  // One binary message holding `frame`, or any bytes.
  void send_frame(std::string_view frame) { send_binary(frame); }
  void send_binary(std::string_view bytes) {
    stream_.binary(true);
    stream_.write(boost::asio::buffer(bytes.data(), bytes.size()));
  }
  void send_text(std::string_view text) {
    stream_.text(true);
    stream_.write(boost::asio::buffer(text.data(), text.size()));
  }
  void ping() { stream_.ping({}); }
  // Sends a Close message; the runtime's answer is read by the next `receive`.
  void send_close() {
    boost::beast::error_code ignored;
    stream_.close(boost::beast::websocket::close_reason{}, ignored);
  }
  // The descriptor of the client's socket.
  int native_handle() { return stream_.next_layer().native_handle(); }
  // Drops the TCP connection without a Close message.
  void drop() {
    boost::beast::error_code ignored;
    stream_.next_layer().close(ignored);
  }

  // The next envelope from the runtime, also kept in `received()`; none when the runtime closed
  // the connection (with a Close message or without). Fails when nothing comes within the
  // receive limit, or when a message holds no whole frame.
  std::optional<agent_proto::Envelope> receive() {
    auto message = receive_message();
    if (!message) return std::nullopt;
    auto decoded = agent_proto::codec::decode_from_bytes(*message);
    if (!decoded) throw std::runtime_error(decoded.error().text());
    if (!*decoded) throw std::runtime_error("a message without a whole frame");
    if (!message->empty()) throw std::runtime_error("a message holding more than one frame");
    return keep(std::move(**decoded));
  }

  // The bytes of the next message; none when the runtime closed the connection.
  std::optional<std::string> receive_message() {
    boost::beast::flat_buffer buffer;
    boost::beast::error_code error;
    stream_.read(buffer, error);
    if (error == boost::beast::websocket::error::closed || error == boost::asio::error::eof ||
        error == boost::asio::error::connection_reset) {
      return std::nullopt;
    }
    if (error) throw std::runtime_error("nothing received: " + error.message());
    if (!stream_.got_binary()) throw std::runtime_error("a text message from the runtime");
    const auto data = buffer.data();
    return std::string(static_cast<const char*>(data.data()), data.size());
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> stream_;
};

}  // namespace agent_runtime::test_support
