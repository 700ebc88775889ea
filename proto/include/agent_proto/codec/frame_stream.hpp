#pragma once

// Frames on a connected Unix-domain stream socket: reading the next envelope, and writing one
// envelope as a frame. Each call waits until its whole frame has been read or written. This is
// the network side of the codec and the one codec header that names Asio types; only the code
// that owns connections (the runtime's socket server, the client library) includes it, and it
// links agent_proto_stream. Records and messages never include it. No time limit applies
// inside: callers that need one put it around the call.
//
// A write is tried at once and waits for room only when it would block; for that the socket is
// switched to non-blocking mode (for its synchronous calls as well) at the first write. A read
// goes to the reactor, which reads at once while the socket may hold bytes and otherwise waits
// for readiness and then reads, so a frame that has arrived costs no wait and one that has not
// costs one wait and one read.
//
// Concurrency: one task reads and one task writes a socket, both on the connection's strand;
// a read and a write may be in progress at the same time. No lock is held.

#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "agent_proto/codec/received_bytes.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/message/envelope.hpp"
#include "agent_proto/message/outgoing_envelope.hpp"

namespace agent_proto::codec {

using UnixStream = boost::asio::local::stream_protocol::socket;

// read_envelope()
//
// Reads the next frame from `stream` and returns its envelope, taking no byte beyond it (the
// prefix and the text are read separately). Memory for the text grows with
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

// FrameText
//
// The JSON text of one frame as FrameReader::read_frame() took it off the stream, not decoded
// yet. A text that fits the reader's buffer stays there and is valid until the reader's next
// read; a longer one owns its bytes. Either may be decoded (decode_frame_text) on another thread
// while the reader waits. Move-only.
class FrameText {
 public:
  [[nodiscard]] std::string_view text() const noexcept { return text_; }

 private:
  friend class FrameReader;
  FrameText(std::string_view text, ReceivedBytes bytes) : bytes_(std::move(bytes)), text_(text) {}

  ReceivedBytes bytes_;
  std::string_view text_;
};

// FrameReader
//
// Reads the frames of one stream, for the one task that reads a connection, through a buffer
// of kCarryBytes of its own: a frame that has arrived whole costs one read of the socket for
// prefix and text together, and frames that arrive together cost one read between them. A
// frame longer than the buffer goes on into a buffer of its own that grows as read_envelope()'s
// does, and no byte after the frame is read with it. The reads fail as the free read_envelope()
// does; after "Message too large" the bytes after the prefix may already sit in the buffer, and
// after any error but a malformed envelope the reader is not at a frame boundary: the connection
// ends there. The buffer is allocated at the first read and kept while the reader lives.
// `stream` must outlive the reader; one call at a time.
class FrameReader {
 public:
  static constexpr std::size_t kCarryBytes = 8 * 1024;

  explicit FrameReader(UnixStream& stream) : stream_(stream) {}

  // The next envelope of the stream. The caller awaits at once.
  [[nodiscard]] boost::asio::awaitable<std::expected<Envelope, FrameworkError>> read_envelope();

  // The text of the next frame, read whole and not decoded: read_envelope() without its last
  // step, so that the caller decides where the decoding runs. Fails as read_envelope() does,
  // except that a text that is no envelope is only found by its decoding. The caller awaits at
  // once.
  [[nodiscard]] boost::asio::awaitable<std::expected<FrameText, FrameworkError>> read_frame();

  // Whether bytes received are not yet taken, so that the next read_frame() may return without
  // waiting on the socket: a reader that serves a burst of frames yields its thread between two of
  // them when this holds.
  [[nodiscard]] bool holds_bytes() const noexcept { return end_ != begin_; }

 private:
  // Moves the bytes not yet taken to the front of the buffer.
  void compact();

  UnixStream& stream_;
  std::unique_ptr<char[]> carry_;
  // The bytes received and not yet taken: [begin_, end_).
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// write_envelope()
//
// Writes `envelope` to `stream` as one frame and returns once all of it has been handed to the
// socket (no flush follows). Prefix and text leave in one write while the socket has room for
// them. Errors:
// - PROTO_CODEC_ERROR "Message too large: {N} bytes (max {limit})" when the JSON text is above
//   the limit; nothing has been written;
// - PROTO_CODEC_ERROR "Failed to write length prefix: {I/O error}" when the stream fails before
//   the 4 prefix bytes have gone out;
// - PROTO_CODEC_ERROR "Failed to write payload: {I/O error}" when it fails after them; the
//   prefix has gone out, so the peer's stream is no longer at a frame boundary.
// `stream` and `envelope` must outlive the call; the caller awaits at once.
[[nodiscard]] boost::asio::awaitable<std::expected<void, FrameworkError>> write_envelope(UnixStream& stream,
                                                                                       const Envelope& envelope);

// The same for an envelope the runtime sends: its payload is written straight from the message,
// with the same bytes and the same errors.
[[nodiscard]] boost::asio::awaitable<std::expected<void, FrameworkError>> write_envelope(
    UnixStream& stream, const OutgoingEnvelope& envelope);

// write_frames()
//
// Writes `frames`, one or more whole frames encoded already (encode_to_bytes), to `stream` and
// returns once all of them have been handed to the socket; for a writer that sends what several
// senders queued in one go. The bytes are not checked. Errors: PROTO_CODEC_ERROR "Failed to write
// length prefix: {I/O error}" when the stream fails before any byte went out, "Failed to write
// payload: {I/O error}" when it fails after some did (the peer's stream is then no longer at a
// frame boundary). `stream` and `frames` must outlive the call; the caller awaits at once.
[[nodiscard]] boost::asio::awaitable<std::expected<void, FrameworkError>> write_frames(UnixStream& stream,
                                                                                     std::string_view frames);

}  // namespace agent_proto::codec
