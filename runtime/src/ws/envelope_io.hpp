#pragma once

// Envelopes over WebSocket messages: each binary message holds exactly one frame (the 4-byte
// big-endian length, then the envelope's compact JSON text), as on the Unix socket. Outgoing
// messages are always binary and hold nothing but the frame. Text messages carry nothing for the
// runtime and are skipped; pings and pongs are answered and consumed by the WebSocket library. The
// functions keep no state between calls and never close the stream: the connection decides what
// a failure means. Both exist for the plain and the TLS stream (ws_stream.hpp), alike.
//
// Errors are PROTO_CODEC_ERROR unless they are the codec's own, which pass unchanged.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/message/envelope.hpp"
#include "agent_proto/message/outgoing_envelope.hpp"

namespace agent_runtime::ws {

// The longest message a connection reads: one frame of the size limit and its prefix, counted in
// 64 bits (the limit may be 2^32 - 1). A longer message is refused by the WebSocket library
// unread, which fails the read.
[[nodiscard]] std::uint64_t read_message_limit();

// Reads messages until one decides: the envelope of the first frame of a binary message (bytes
// after that frame are dropped); "WS stream closed" for a close message or the end of the
// stream; "WS read error: {library's text}" for any other failure of the stream; "WS binary frame
// did not contain a complete length-prefixed envelope" for a binary message shorter than its
// prefix or than the length it announces; the codec's error for a prefix above the frame-size
// limit or a text that is no envelope. After a binary message that yields no envelope the next
// call reads the next message; after the other failures nothing more can be read. A text message
// logs DEBUG "Ignoring text WS frame" and is skipped. No time limit. The caller awaits at once,
// on the stream's strand, with no other read in progress.
template <class WsStream>
[[nodiscard]] agent_async::Task<std::expected<agent_proto::Envelope, agent_proto::FrameworkError>> read_envelope_ws(
    WsStream& stream);

// read_envelope_ws() in two steps, so that the caller decides where the decoding runs: the bytes
// of the next binary message, read as read_envelope_ws() reads it (the same stream errors, text
// messages skipped), then the envelope of the frame they hold (the same decoding errors). The
// decoding is pure and callable from any thread; it consumes `bytes`.
template <class WsStream>
[[nodiscard]] agent_async::Task<std::expected<std::string, agent_proto::FrameworkError>> read_binary_ws(
    WsStream& stream);
[[nodiscard]] std::expected<agent_proto::Envelope, agent_proto::FrameworkError> decode_binary_ws(std::string& bytes);

// The error of a read that met a close message or the end of the stream: "WS stream closed".
[[nodiscard]] agent_proto::FrameworkError ws_stream_closed();

// Encodes `envelope` as one frame and sends it as one binary message. The codec's error when the
// envelope is over the frame-size limit (nothing is sent); "WS send failed: {library's text}"
// when the stream fails, after which the message may be partly written. `stream` and `envelope`
// must outlive the call; the caller awaits at once, on the stream's strand, with no other write
// in progress.
template <class WsStream>
[[nodiscard]] agent_async::Task<std::expected<void, agent_proto::FrameworkError>> send_envelope_ws(
    WsStream& stream, const agent_proto::OutgoingEnvelope& envelope);

// Sends `frame`, one frame already encoded, as one binary message; fails as send_envelope_ws
// does when the stream fails. `frame` must outlive the call.
template <class WsStream>
[[nodiscard]] agent_async::Task<std::expected<void, agent_proto::FrameworkError>> send_frame_ws(WsStream& stream,
                                                                                               std::string_view frame);

}  // namespace agent_runtime::ws
