#pragma once

// Frames in a byte buffer: encoding one envelope as a frame appended to a buffer, and decoding
// one frame off the front of a buffer. These never wait; they serve the WebSocket edge, which
// carries exactly one frame in each binary message, and they are the decoder that the stream
// reader (frame_stream.hpp) shares its rules with. Both check the process-wide size limit
// (message_size_limit.hpp). The byte layout is in frame_format.hpp.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/message/envelope.hpp"
#include "agent_proto/message/outgoing_envelope.hpp"

namespace agent_proto::codec {

// encode_to_bytes()
//
// Appends one frame holding `envelope` to the end of `buffer`, keeping what it already holds:
// the 4-byte big-endian length N of the JSON text, then the text. Fails with PROTO_CODEC_ERROR
// "Message too large: {N} bytes" when N is above the limit; `buffer` then holds what it held
// before. The envelope is only read. Callable from any thread on distinct buffers.
[[nodiscard]] std::expected<void, FrameworkError> encode_to_bytes(const Envelope& envelope, std::string& buffer);

// The same for an envelope the runtime sends: its payload is written straight from the message,
// with the same bytes and the same error.
[[nodiscard]] std::expected<void, FrameworkError> encode_to_bytes(const OutgoingEnvelope& envelope,
                                                                  std::string& buffer);

// append_frame()
//
// Appends one frame holding `envelope` to `buffer` whatever its size and returns N, the length
// of its JSON text. No limit is checked: the caller compares N with the limit and takes the bytes
// off again when it refuses the frame (its prefix is right only when N fits 32 bits). For a
// sender that must know the size of what it refuses. Callable from any thread on distinct
// buffers.
std::size_t append_frame(const Envelope& envelope, std::string& buffer);
std::size_t append_frame(const OutgoingEnvelope& envelope, std::string& buffer);

// decode_frame_text()
//
// The envelope of `text`, the whole JSON text of one frame read from a stream (FrameReader's
// read_frame()). Fails with PROTO_MALFORMED_MESSAGE "Failed to deserialize envelope: {reader's
// description}" when the text is not an envelope (see Envelope::read_json). Pure; callable from
// any thread, so that a large text can be decoded away from the thread that read it.
[[nodiscard]] std::expected<Envelope, FrameworkError> decode_frame_text(std::string_view text);

// decode_from_bytes()
//
// Takes one frame off the front of `buffer` and returns its envelope; returns nothing, leaving
// `buffer` unchanged, while it holds fewer than 4 bytes or fewer than the 4 + N bytes of the
// frame. Errors:
// - PROTO_CODEC_ERROR "Message too large: {N} bytes" as soon as the prefix announces more than
//   the limit, before the frame is complete; nothing is removed, so the same call fails again
//   until the caller discards the buffer;
// - PROTO_MALFORMED_MESSAGE "Failed to deserialize: {reader's description}" when the frame's
//   text is not an envelope (see Envelope::read_json); the frame is removed all the same.
// Bytes after the frame stay in `buffer` for the next call.
[[nodiscard]] std::expected<std::optional<Envelope>, FrameworkError> decode_from_bytes(std::string& buffer);

}  // namespace agent_proto::codec
