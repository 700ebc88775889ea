#pragma once

// Whether a host text names this machine's loopback interface and nothing else. The client
// library asks it before sending an API key over a plain WebSocket, and the runtime before it
// exposes a plain WebSocket listener. It looks at the text only: no name is resolved, so a host
// name other than "localhost" is never loopback. Part of agent_proto_stream (it reads addresses
// with Asio), though the header itself names no Asio type.

#include <string_view>

namespace agent_proto::net {

// True when `host` is "localhost" in any ASCII case (exactly those nine characters), an IPv4
// address in 127.0.0.0/8, or the IPv6 address ::1 itself. Everything else is false: other host
// names, an IPv4-mapped IPv6 address (::ffff:127.0.0.1), a bracketed address ("[::1]"), an
// address with a port or with an IPv6 zone ("::1%lo"), white space anywhere (callers that accept
// padded text trim it first) and the empty text. Pure; cannot fail.
[[nodiscard]] bool is_loopback_host(std::string_view host);

}  // namespace agent_proto::net
