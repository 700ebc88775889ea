/*
 * Turns envelopes into length-prefixed frames appended to a byte string, and takes whole frames
 * back off the front of one. Encoding writes the JSON after a placeholder prefix and patches the
 * prefix afterwards. Both encoders remove the frame again when its text exceeds
 * max_message_size(). Decoding waits for a prefix and then the whole announced text, and consumes
 * exactly that frame, leaving any following bytes for the next call.
 */
#include "agent_proto/codec/frame_codec.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "agent_proto/codec/codec_error.hpp"
#include "agent_proto/codec/frame_format.hpp"
#include "agent_proto/codec/message_size_limit.hpp"

namespace agent_proto::codec {

namespace {

template <class AnyEnvelope>
std::size_t append_frame_of(const AnyEnvelope& envelope, std::string& out) {
  // The JSON text is written in place after room for the prefix, which is filled in once the
  // length is known; the text is never copied.
  const std::size_t start = out.size();
  out.append(kLengthPrefixBytes, '\0');
  envelope.write_json(out);
  const std::size_t n = out.size() - start - kLengthPrefixBytes;
  // max_message_size() is a 32-bit value, so a text long enough for this cast to lose bits always
  // fails the callers' limit check and is taken off again.
  const auto prefix = encode_length_prefix(static_cast<std::uint32_t>(n));
  std::copy(prefix.begin(), prefix.end(), out.begin() + static_cast<std::ptrdiff_t>(start));
  return n;
}

}  // namespace

std::size_t append_frame(const Envelope& envelope, std::string& out) { return append_frame_of(envelope, out); }

std::size_t append_frame(const OutgoingEnvelope& envelope, std::string& out) { return append_frame_of(envelope, out); }

std::expected<void, FrameworkError> encode_to_bytes(const Envelope& envelope, std::string& buffer) {
  const std::size_t start = buffer.size();
  const std::size_t n = append_frame(envelope, buffer);
  if (n > max_message_size()) {
    // Cutting back to start removes only this frame; bytes already in the buffer stay as they
    // were.
    buffer.resize(start);
    return std::unexpected(buffer_frame_too_large(n));
  }
  return {};
}

std::expected<void, FrameworkError> encode_to_bytes(const OutgoingEnvelope& envelope, std::string& buffer) {
  const std::size_t start = buffer.size();
  const std::size_t n = append_frame(envelope, buffer);
  if (n > max_message_size()) {
    buffer.resize(start);
    return std::unexpected(buffer_frame_too_large(n));
  }
  return {};
}

std::expected<Envelope, FrameworkError> decode_frame_text(std::string_view text) {
  auto envelope = Envelope::read_json(text);
  if (!envelope) return std::unexpected(envelope_not_readable(envelope.error().text()));
  return std::move(*envelope);
}

std::expected<std::optional<Envelope>, FrameworkError> decode_from_bytes(std::string& buffer) {
  // An empty optional means more bytes are needed, and the buffer is left untouched, so the caller
  // can append more and call again.
  if (buffer.size() < kLengthPrefixBytes) return std::nullopt;
  const std::uint32_t n =
      decode_length_prefix(std::span<const char, kLengthPrefixBytes>(buffer.data(), kLengthPrefixBytes));
  // The limit is checked before completeness, so an oversized frame is refused as soon as its
  // prefix is there.
  if (n > max_message_size()) return std::unexpected(buffer_frame_too_large(n));
  const std::size_t frame_bytes = kLengthPrefixBytes + static_cast<std::size_t>(n);
  if (buffer.size() < frame_bytes) return std::nullopt;
  auto envelope = Envelope::read_json(std::string_view(buffer).substr(kLengthPrefixBytes, n));
  // The frame is erased before the parse result is checked, so a text that fails to parse is still
  // consumed and the next call starts at the frame after it.
  buffer.erase(0, frame_bytes);
  if (!envelope) return std::unexpected(frame_not_readable(envelope.error().text()));
  return std::optional<Envelope>(std::move(*envelope));
}

}  // namespace agent_proto::codec
