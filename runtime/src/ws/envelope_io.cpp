/*
 * Carries protocol envelopes over a Beast WebSocket stream, one length-prefixed frame per binary
 * message. On the read side, read_binary_ws gathers a whole binary message into a string,
 * decode_binary_ws hands that string to the frame codec, and read_envelope_ws chains the two. On
 * the write side, send_envelope_ws encodes into a string and send_frame_ws writes it as one
 * message. Stream failures come back as asio error codes rather than exceptions and become
 * ProtoCodecError values; codec errors pass through unchanged.
 */
#include "ws/envelope_io.hpp"

#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

#include "agent_log/dispatch.hpp"
#include "agent_proto/codec/frame_codec.hpp"
#include "agent_proto/codec/frame_format.hpp"
#include "agent_proto/codec/message_size_limit.hpp"
#include "ws/log_target.hpp"
#include "ws/ws_stream.hpp"

namespace agent_runtime::ws {
namespace {

namespace asio = boost::asio;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;

// Makes each awaited stream operation yield an (error_code, result) tuple instead of throwing, so
// every failure below is turned into an unexpected value.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

FrameworkError codec_error(std::string message) {
  return FrameworkError(FrameworkErrorCode::ProtoCodecError, std::move(message));
}

}  // namespace

FrameworkError ws_stream_closed() { return codec_error("WS stream closed"); }

std::uint64_t read_message_limit() {
  // Widened before the addition so the sum cannot wrap; a limit of 1,048,576 with the 4-byte
  // prefix gives 1,048,580.
  return std::uint64_t{agent_proto::codec::max_message_size()} + agent_proto::codec::kLengthPrefixBytes;
}

template <class WsStream>
agent_async::Task<std::expected<std::string, FrameworkError>> read_binary_ws(WsStream& stream) {
  std::string bytes;
  while (true) {
    // dynamic_buffer appends, so the bytes of a skipped text message must be dropped before the
    // next read.
    bytes.clear();
    auto buffer = asio::dynamic_buffer(bytes);
    auto [error, size] = co_await stream.async_read(buffer, kUseTuple);
    // A close is reported apart from other failures so callers can tell a normal end from a broken
    // stream.
    if (error == boost::beast::websocket::error::closed) co_return std::unexpected(ws_stream_closed());
    if (error) co_return std::unexpected(codec_error("WS read error: " + error.message()));
    if (stream.got_text()) {
      agent_log::debug(kWsLogTarget, "Ignoring text WS frame");
      continue;
    }
    co_return bytes;
  }
}

std::expected<agent_proto::Envelope, FrameworkError> decode_binary_ws(std::string& bytes) {
  // The codec returns an error for bad content and an empty optional for a frame that is not yet
  // complete; in a finished message, incomplete means truncated.
  auto decoded = agent_proto::codec::decode_from_bytes(bytes);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  if (!decoded->has_value()) {
    return std::unexpected(codec_error("WS binary frame did not contain a complete length-prefixed envelope"));
  }
  return std::move(**decoded);
}

template <class WsStream>
agent_async::Task<std::expected<agent_proto::Envelope, FrameworkError>> read_envelope_ws(WsStream& stream) {
  auto bytes = co_await read_binary_ws(stream);
  if (!bytes) co_return std::unexpected(std::move(bytes).error());
  co_return decode_binary_ws(*bytes);
}

template <class WsStream>
agent_async::Task<std::expected<void, FrameworkError>> send_frame_ws(WsStream& stream, std::string_view frame) {
  // The binary flag is set on every call so a frame is never sent as a text message.
  stream.binary(true);
  auto [error, written] = co_await stream.async_write(asio::buffer(frame.data(), frame.size()), kUseTuple);
  if (error) co_return std::unexpected(codec_error("WS send failed: " + error.message()));
  co_return std::expected<void, FrameworkError>();
}

template <class WsStream>
agent_async::Task<std::expected<void, FrameworkError>> send_envelope_ws(WsStream& stream,
                                                                        const agent_proto::OutgoingEnvelope& envelope) {
  std::string frame;
  auto encoded = agent_proto::codec::encode_to_bytes(envelope, frame);
  if (!encoded) co_return std::unexpected(std::move(encoded).error());
  // `frame` lives in this coroutine until the send completes, which keeps the string_view passed
  // on valid.
  co_return co_await send_frame_ws(stream, frame);
}

// Only these two stream types are instantiated here; any other would fail to link.
template agent_async::Task<std::expected<std::string, FrameworkError>> read_binary_ws(PlainWsStream&);
template agent_async::Task<std::expected<std::string, FrameworkError>> read_binary_ws(TlsWsStream&);
template agent_async::Task<std::expected<agent_proto::Envelope, FrameworkError>> read_envelope_ws(PlainWsStream&);
template agent_async::Task<std::expected<agent_proto::Envelope, FrameworkError>> read_envelope_ws(TlsWsStream&);
template agent_async::Task<std::expected<void, FrameworkError>> send_frame_ws(PlainWsStream&, std::string_view);
template agent_async::Task<std::expected<void, FrameworkError>> send_frame_ws(TlsWsStream&, std::string_view);
template agent_async::Task<std::expected<void, FrameworkError>> send_envelope_ws(PlainWsStream&,
                                                                                 const agent_proto::OutgoingEnvelope&);
template agent_async::Task<std::expected<void, FrameworkError>> send_envelope_ws(TlsWsStream&,
                                                                                 const agent_proto::OutgoingEnvelope&);

}  // namespace agent_runtime::ws
