/*
 * Builds the FrameworkError values the frame codec returns. Failures to read or write bytes, and
 * frames over the size limit, get ProtoCodecError. Text that arrives whole but does not read as an
 * envelope gets ProtoMalformedMessage. Each message is a fixed head followed by the reason passed
 * in.
 */
#include "agent_proto/codec/codec_error.hpp"

#include <string>

namespace agent_proto::codec {
namespace {

FrameworkError codec_error(std::string message) {
  return FrameworkError(FrameworkErrorCode::ProtoCodecError, std::move(message));
}

FrameworkError malformed(std::string message) {
  return FrameworkError(FrameworkErrorCode::ProtoMalformedMessage, std::move(message));
}

// Adds no separator of its own, so every head passed in already ends in ": ".
std::string with_reason(std::string_view head, std::string_view reason) {
  std::string message(head);
  message.append(reason);
  return message;
}

}  // namespace

FrameworkError read_length_prefix_failed(std::string_view reason) {
  return codec_error(with_reason("Failed to read length prefix: ", reason));
}

// The announced length goes into the text: n = 512 with reason "End of file" gives "Failed to read
// payload (512 bytes): End of file".
FrameworkError read_payload_failed(std::uint32_t n, std::string_view reason) {
  return codec_error(with_reason("Failed to read payload (" + std::to_string(n) + " bytes): ", reason));
}

FrameworkError envelope_not_readable(std::string_view reason) {
  return malformed(with_reason("Failed to deserialize envelope: ", reason));
}

FrameworkError frame_not_readable(std::string_view reason) {
  return malformed(with_reason("Failed to deserialize: ", reason));
}

// Unlike buffer_frame_too_large, this names the limit: n = 70000 with limit 65536 gives "Message
// too large: 70000 bytes (max 65536)".
FrameworkError stream_frame_too_large(std::uint64_t n, std::uint32_t limit) {
  return codec_error("Message too large: " + std::to_string(n) + " bytes (max " + std::to_string(limit) + ")");
}

FrameworkError buffer_frame_too_large(std::uint64_t n) {
  return codec_error("Message too large: " + std::to_string(n) + " bytes");
}

FrameworkError write_length_prefix_failed(std::string_view reason) {
  return codec_error(with_reason("Failed to write length prefix: ", reason));
}

FrameworkError write_payload_failed(std::string_view reason) {
  return codec_error(with_reason("Failed to write payload: ", reason));
}

}  // namespace agent_proto::codec
