#pragma once

// The Unix-domain socket side of the server: the accept loop that runs until the shutdown
// signal, and the task that owns one accepted connection from its first envelope to its
// clean-up. A connection's task reads the first envelope (no time limit), runs the Register
// handshake (connection_handshake.hpp) and writes its one reply directly to the socket; a
// registered connection then gets one writer task, which drains the connection's outbox
// (connection_outbox.hpp: bounded in bytes, a peer that does not read is given up as a slow
// consumer and its socket shut) in order, and a read loop that hands every further message to
// `dispatch_incoming` until the stream ends, a read fails or a Shutdown message has been
// dispatched, or the server's shutdown cancels the task; then the clean-up runs whole, the
// writer is stopped and "disconnected" is emitted.
// Frames are read through one FrameReader per socket. A large frame (large_frame.hpp) is decoded
// on the server's CPU pool (`RuntimeServer::cpu`) while the io thread serves the other
// connections; the connection reads its next frame only once that one is decoded, so its messages
// keep their order; every other frame is decoded where it was read. The outbox encodes large
// requests and responses on the same pool. Connections and writers are tasks of the server
// (`RuntimeServer::tasks`), each on a strand of its own, so that the server's shutdown can end
// them.
//
// Log lines (the handle as `extension` once registered): ERROR "Failed to accept connection"
// (`error`; once per run of failures, until an accept succeeds again), INFO "Runtime server
// shutting down", ERROR "Connection handler error" (`error`) when a connection ends with an
// error (its first read or decoding failed, or a reply could not be written), ERROR "Failed to
// write to extension" (`error`) when the writer fails (the writer then ends, the outbox is closed
// so later sends fail, and the writing direction is shut; the read loop goes on), WARN "Failed
// to parse message" (`error`, the envelope's description without its payload) for a later
// envelope that is not a message, which is dropped.
//
// A RegisterAck that cannot be written runs the normal clean-up before the connection ends with
// the error, so the same id can register again at once.

#include <expected>
#include <memory>
#include <variant>

#include <boost/asio/local/stream_protocol.hpp>

#include "agent_async/bounded_queue.hpp"
#include "agent_async/task.hpp"
#include "agent_proto/codec/frame_stream.hpp"
#include "agent_proto/error/framework_error.hpp"

namespace agent_runtime::server {

class RuntimeServer;

using UnixAcceptor = boost::asio::local::stream_protocol::acceptor;

// Accepts connections on `acceptor` and starts a connection task for each as a task of the
// server (not awaited), until a message arrives on `shutdown` or its senders are gone; when a
// connection and the signal are ready together, either is taken, chosen at random. Then logs
// "Runtime server shutting down" and closes the listener; connections already accepted go on
// until their peers close them or the server stops its tasks. An accept error is logged and the
// loop goes on: at once after an aborted connection, after a pause of `kAcceptPause` when the
// process or the system is out of descriptors, buffers or memory (accept_errors.hpp). A watcher
// task waits for the signal and cancels the pending accept or pause; the two run on a strand of
// their own, the connections on strands of the executor the loop is awaited on.
[[nodiscard]] agent_async::Task<void> run_accept_loop(std::shared_ptr<const RuntimeServer> server,
                                                      UnixAcceptor acceptor,
                                                      agent_async::QueueReceiver<std::monostate> shutdown);

// Serves one accepted connection to its end: nothing when it ended normally (a refused Register
// whose reply was written included), else the error that ended it. Logs nothing of its own
// error: the connection task does ("Connection handler error").
[[nodiscard]] agent_async::Task<std::expected<void, agent_proto::FrameworkError>> handle_connection(
    std::shared_ptr<const RuntimeServer> server, agent_proto::codec::UnixStream socket);

}  // namespace agent_runtime::server
