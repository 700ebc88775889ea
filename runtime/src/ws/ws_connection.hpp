#pragma once

// One extension (or client) served over an open WebSocket, the twin of the Unix-socket
// connection (agent_runtime/server/unix_connection.hpp) on the shared Register handshake
// (agent_runtime/server/connection_handshake.hpp). Envelopes travel one frame per binary
// message (envelope_io.hpp). The differences from the Unix socket:
// - a first envelope that cannot be read or decoded is logged (WARN "Failed to read initial WS
//   envelope" / "Initial WS envelope parse failed", `error`) and the connection ends without
//   an error; a refusal whose reply cannot be sent ends it without an error too;
// - no "Extension registering" line; INFO "WS extension registered" (`extension` = the id,
//   `handle`) once the RegisterAck is written and the registration announced; the declared
//   skills directory is ignored;
// - "transport": "ws" in the "registered" and "disconnected" telemetry events;
// - a Shutdown message is dispatched and the connection goes on reading;
// - the writer logs ERROR "WS writer failed" (`extension` = handle, `error`) when a send fails,
//   then sends one Close message (as it does when its outbox closes); the read loop goes on;
// - a later envelope that is not a message logs WARN "Failed to parse WS message" (`extension`,
//   `error`: the envelope's description, never its payload) and is dropped.
// A read that yields no envelope (the peer closed, the stream failed, a binary message without a
// whole frame or with a frame that is no envelope) ends the read loop, as does a cancellation of
// the connection's task (the server stopping), and the clean-up runs whole. A Close from the peer
// is answered, and the read ends once the answer is written, without waiting for the peer to
// close its side of the socket. The clean-up:
// INFO "WS extension disconnected", the router, registry and principal entries go, the writer
// is stopped (what it had not sent is dropped) and "disconnected" is emitted.
//
// Threads: the stream is built on a strand and the connection runs there: the handshake, the
// read loop and the writer, so one read and one write are in progress at a time. The messages of
// a connection are dispatched in arrival order; each request runs on a task of its own, on a
// strand of its own. A message holding a large frame (agent_proto/codec/large_frame.hpp) is
// decoded on the server's CPU pool, and the next message read only once it is; large requests
// and responses to the connection are encoded there by its outbox.

#include <expected>
#include <memory>

#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"

namespace agent_runtime::server {
class RuntimeServer;
}

namespace agent_runtime::ws {

// Serves the WebSocket `stream`, open (its opening handshake done) and not yet read, to its
// end. Nothing when it ended normally; the send error when the RegisterAck could not be sent
// (after the clean-up, so the id may register again at once). Call it on the stream's executor,
// a strand; the stream lives until the connection and its writer have ended.
template <class WsStream>
[[nodiscard]] agent_async::Task<std::expected<void, agent_proto::FrameworkError>> handle_ws_connection(
    std::shared_ptr<WsStream> stream, std::shared_ptr<const server::RuntimeServer> server);

}  // namespace agent_runtime::ws
