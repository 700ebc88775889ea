#pragma once

// The WebSocket streams the runtime serves: over plain TCP, and over TLS over TCP. A stream is
// built on a strand, and everything that touches it (the opening handshake, reads, the writer)
// runs on that strand, so that one read and one write may be in progress at a time. These types
// stay in the runtime's private headers: Beast reaches only the code that owns connections.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace agent_runtime::ws {

using PlainWsStream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
using TlsWsStream = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::asio::ip::tcp::socket>>;

}  // namespace agent_runtime::ws
