#pragma once

// Which transport a client target names: a target beginning with "ws://" or "wss://", compared
// byte for byte (so "WS://" and "ws:/" are not), is a WebSocket URL; any other text, whole, is
// the path of a Unix-domain socket.

#include <string_view>

namespace agent_sdk::client {

enum class TransportKind : unsigned char { unix_socket, websocket };

[[nodiscard]] constexpr TransportKind transport_for(std::string_view target) noexcept {
  return target.starts_with("ws://") || target.starts_with("wss://") ? TransportKind::websocket
                                                                    : TransportKind::unix_socket;
}

}  // namespace agent_sdk::client
