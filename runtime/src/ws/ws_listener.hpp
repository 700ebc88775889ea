#pragma once

// The WebSocket listener: a TCP listener, its accept loop until it is told to stop, and a task
// per accepted connection. Over TLS a connection completes the TLS handshake, then the WebSocket
// handshake; on a plain listener it is first checked for the health probe (health_probe.hpp),
// which is answered and closed, and every other connection completes the WebSocket handshake.
// Both handshakes take the WebSocket library's defaults and accept any request path; then the
// connection is served by `handle_ws_connection` (ws_connection.hpp). No step of a connection
// has a time limit of its own: a stalled peer holds only its own task.
//
// Log lines: INFO "Runtime WebSocket server listening" (`addr`, `scheme` "wss" or "ws"); INFO
// "WebSocket listener shutting down"; ERROR "Failed to accept TCP connection" (`error`); WARN
// "TLS handshake failed", "WebSocket handshake failed (over TLS)" and "WebSocket handshake
// failed" (`error`); ERROR "WebSocket connection handler error (over TLS)" and "WebSocket
// connection handler error" (`error`) when a served connection ends with an error. A failure of
// one connection touches no other.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "agent_async/bounded_queue.hpp"
#include "agent_async/one_shot.hpp"
#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_runtime/http/socket_address.hpp"
#include "agent_runtime/tls/server_config.hpp"

namespace agent_runtime::server {
class RuntimeServer;
}

namespace agent_runtime::ws {

// A started listener: the address it is bound to (the port the system chose for port 0), and
// the signal fired once its accept loop has ended (it returned, threw, or was destroyed
// unfinished with its io_context).
struct WsListener {
  http::SocketAddress local;
  std::shared_ptr<agent_async::OneShot<>> ended;
};

// INTERNAL_ERROR "cannot bind WebSocket listener '{address}': {reason}", `address` being the
// host and port joined by a colon as configured (no brackets added). Pure.
[[nodiscard]] agent_proto::FrameworkError ws_bind_failed(std::string_view address, std::string_view reason);

// Binds a TCP listener to `host` and `port`, logs "Runtime WebSocket server listening" and
// starts the accept loop as a task of the server (not awaited); completes with the listener's
// address. The host and the port are resolved apart through the system resolver, so host names
// ("localhost") and bare IPv6 addresses ("::1") bind; each resolved address is tried in turn
// (address reuse on) and the first that binds and listens is used. A host that does not resolve,
// or no address that binds, fails with ws_bind_failed and the resolver's or the last bind's
// error; nothing is left open then.
//
// The loop accepts until a message arrives on `stop` or its senders are gone (when a connection
// and the signal are ready together, either is taken, chosen at random); then it logs "WebSocket
// listener shutting down" and closes the listener, after which the system refuses new
// connections. Connections already accepted go on. An accept failure is logged and the loop goes
// on: after a pause of `server::kAcceptPause` when the process or the system is out of
// descriptors, buffers or memory (accept_errors.hpp), at once otherwise. `tls` present means
// TLS ("wss"): every connection shares it. The loop and its stop watcher run on a strand of their
// own; each connection runs as a task of the server on a strand of its own, where its stream
// lives. Run it on the runtime's io_context; the resolution does not block a thread.
[[nodiscard]] agent_async::Task<std::expected<WsListener, agent_proto::FrameworkError>> start_ws_listener(
    std::string host, std::uint16_t port, std::shared_ptr<const tls::ServerConfig> tls,
    std::shared_ptr<const server::RuntimeServer> server, agent_async::QueueReceiver<std::monostate> stop);

}  // namespace agent_runtime::ws
