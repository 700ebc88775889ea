#pragma once

// A stand-in extension over a WebSocket, the twin of StandInExtension (stand_in_extension.hpp):
// a blocking Beast client on 127.0.0.1 driven from the test's thread, over plain TCP
// (`WsStandIn`) or over TLS (`WssStandIn`, which trusts one root certificate only and checks the
// server's host name, as a real client does). Envelopes go one frame per binary message; it
// also sends raw binary and text messages, pings and Close (awaiting the answer or not), or
// drops the connection without a Close. Every wait for the runtime is bounded by the socket's
// receive limit (StandInExtension::kReceiveLimitSeconds), so a runtime that never answers fails
// the test.

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "agent_proto/codec/frame_codec.hpp"
#include "support/stand_in_extension.hpp"

namespace agent_runtime::test_support {

template <class NextLayer>
class BasicWsStandIn : public FramedStandIn<BasicWsStandIn<NextLayer>> {
 public:
  static constexpr bool kTls = !std::is_same_v<NextLayer, boost::asio::ip::tcp::socket>;

  // Plain: connects to `port` and opens the WebSocket.
  explicit BasicWsStandIn(std::uint16_t port)
    requires(!kTls)
      : stream_(io_) {
    open(port);
  }

  // Over TLS: trusts only the certificate in the PEM file `trusted_root`, asks for and checks the
  // host name `host_name`, then opens the WebSocket. Throws boost::system::system_error when the
  // TLS handshake fails (a certificate that does not verify included).
  BasicWsStandIn(std::uint16_t port, const std::string& trusted_root, const std::string& host_name = "localhost")
    requires(kTls)
      : context_(std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client)),
        stream_(io_, *context_) {
    context_->load_verify_file(trusted_root);
    // The stream's connection was made from the context already: the mode is set on it.
    auto& tls = stream_.next_layer();
    tls.set_verify_mode(boost::asio::ssl::verify_peer);
    tls.set_verify_callback(boost::asio::ssl::host_name_verification(host_name));
    if (SSL_set_tlsext_host_name(tls.native_handle(), host_name.c_str()) != 1) {
      throw std::runtime_error("cannot set the server name");
    }
    open(port);
  }
  BasicWsStandIn(const BasicWsStandIn&) = delete;
  BasicWsStandIn& operator=(const BasicWsStandIn&) = delete;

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
  // Sends a Close message and waits for the runtime's Close in answer (within the receive
  // limit), reading and dropping the messages before it; then the connection is over.
  void send_close() {
    boost::beast::error_code ignored;
    stream_.close(boost::beast::websocket::close_reason{}, ignored);
  }
  // Sends a Close message without code or reason and returns at once: the runtime's answer is
  // not read, and the connection is neither closed nor shut, as by a peer that leaves while the
  // runtime is busy with what it sent before and does not wait. Nothing is sent or received
  // afterwards: the stand-in goes away (or `drop`s).
  void send_close_frame() {
    // A client's frame is masked: FIN and the Close opcode, then the mask bit with an empty
    // payload, then the masking key, which masks nothing. It goes below the WebSocket layer
    // (through TLS when there is TLS), which is not told.
    static constexpr std::array<unsigned char, 6> kClose = {0x88, 0x80, 0x5a, 0x0f, 0x3c, 0x71};
    boost::asio::write(stream_.next_layer(), boost::asio::buffer(kClose));
  }
  // The descriptor of the client's socket.
  int native_handle() { return socket().native_handle(); }
  // Drops the TCP connection without a Close message.
  void drop() {
    boost::beast::error_code ignored;
    socket().close(ignored);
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
    return this->keep(std::move(**decoded));
  }

  // The bytes of the next message; none when the runtime closed the connection.
  std::optional<std::string> receive_message() {
    boost::beast::flat_buffer buffer;
    boost::beast::error_code error;
    stream_.read(buffer, error);
    if (error == boost::beast::websocket::error::closed || error == boost::asio::error::eof ||
        error == boost::asio::error::connection_reset || error == boost::asio::ssl::error::stream_truncated) {
      return std::nullopt;
    }
    if (error) throw std::runtime_error("nothing received: " + error.message());
    if (!stream_.got_binary()) throw std::runtime_error("a text message from the runtime");
    const auto data = buffer.data();
    return std::string(static_cast<const char*>(data.data()), data.size());
  }

 private:
  boost::asio::ip::tcp::socket& socket() { return boost::beast::get_lowest_layer(stream_); }

  void open(std::uint16_t port) {
    using boost::asio::ip::tcp;
    socket().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    socket().set_option(tcp::no_delay(true));
    timeval limit{StandInExtension::kReceiveLimitSeconds, 0};
    ::setsockopt(socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    if constexpr (kTls) stream_.next_layer().handshake(boost::asio::ssl::stream_base::client);
    stream_.handshake((kTls ? "localhost:" : "127.0.0.1:") + std::to_string(port), "/");
    stream_.read_message_max(std::uint64_t{1} << 33);
  }

  boost::asio::io_context io_;
  // Over TLS only; the stream refers to it.
  std::unique_ptr<boost::asio::ssl::context> context_;
  boost::beast::websocket::stream<NextLayer> stream_;
};

using WsStandIn = BasicWsStandIn<boost::asio::ip::tcp::socket>;
using WssStandIn = BasicWsStandIn<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

}  // namespace agent_runtime::test_support
