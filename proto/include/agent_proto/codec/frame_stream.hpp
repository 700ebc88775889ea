#pragma once

// Frames on a connected Unix-domain stream socket: reading the next envelope, and writing one
// envelope as a frame. Each call waits until its whole frame has been read or written. This is
// the network side of the codec and the one codec header that names Asio types; only the code
// that owns connections (the runtime's socket server, the client library) includes it, and it
// links agent_proto_stream. Records and messages never include it. No time limit applies
// inside: callers that need one put it around the call.
//
// Concurrency: one task reads and one task writes a socket, both on the connection's strand;
// a read and a write may be in progress at the same time. No lock is held.

#include <expected>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/message/envelope.hpp"

namespace agent_proto::codec {

using UnixStream = boost::asio::local::stream_protocol::socket;

// read_envelope()
//
// Reads the next frame from `stream` and returns its envelope. Memory for the text grows with
// the bytes that arrive, never past what has been received by more than twice (and 64 KiB at
// first), so an announced length costs nothing until its bytes come. Errors:
// - PROTO_CODEC_ERROR "Failed to read length prefix: {I/O error}" when the stream fails or ends
//   before 4 bytes (a clean close between frames included);
// - PROTO_CODEC_ERROR "Message too large: {N} bytes (max {limit})" when N is above the limit;
//   the text is not read, so the stream stands at its start;
// - PROTO_CODEC_ERROR "Failed to read payload ({N} bytes): {I/O error}" when the stream fails or
//   ends inside the text;
// - PROTO_MALFORMED_MESSAGE "Failed to deserialize envelope: {reader's description}" when the
//   text is not an envelope (see Envelope::read_json); the frame has been consumed whole, so the
//   stream is still at a frame boundary. After any other error it is not.
// `stream` must outlive the call; the caller awaits at once.
[[nodiscard]] boost::asio::awaitable<std::expected<Envelope, FrameworkError>> read_envelope(UnixStream& stream);

// write_envelope()
//
// Writes `envelope` to `stream` as one frame and returns once all of it has been handed to the
// socket (no flush follows). Errors:
// - PROTO_CODEC_ERROR "Message too large: {N} bytes (max {limit})" when the JSON text is above
//   the limit; nothing has been written;
// - PROTO_CODEC_ERROR "Failed to write length prefix: {I/O error}" when the stream fails before
//   the 4 prefix bytes have gone out;
// - PROTO_CODEC_ERROR "Failed to write payload: {I/O error}" when it fails after them; the
//   prefix has gone out, so the peer's stream is no longer at a frame boundary.
// `stream` and `envelope` must outlive the call; the caller awaits at once.
[[nodiscard]] boost::asio::awaitable<std::expected<void, FrameworkError>> write_envelope(UnixStream& stream,
                                                                                       const Envelope& envelope);

}  // namespace agent_proto::codec
