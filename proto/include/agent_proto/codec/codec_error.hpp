#pragma once

// The errors of the frame codec, each with its fixed wording. Every one is a FrameworkError
// with no details, not retryable and without partial output; the code is PROTO_CODEC_ERROR for
// input/output and size failures, PROTO_MALFORMED_MESSAGE for a complete text that is not an
// envelope. A retry on the same stream cannot help: after any failure but a malformed envelope
// read from a stream, the stream is no longer known to stand at a frame boundary.
//
// `reason` is the text of the input/output layer's error or of the JSON reader's error; it is
// inserted unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent_proto/error/framework_error.hpp"

namespace agent_proto::codec {

// PROTO_CODEC_ERROR "Failed to read length prefix: {reason}"
FrameworkError read_length_prefix_failed(std::string_view reason);
// PROTO_CODEC_ERROR "Failed to read payload ({n} bytes): {reason}"
FrameworkError read_payload_failed(std::uint32_t n, std::string_view reason);
// PROTO_MALFORMED_MESSAGE "Failed to deserialize envelope: {reason}" (stream reads)
FrameworkError envelope_not_readable(std::string_view reason);
// PROTO_MALFORMED_MESSAGE "Failed to deserialize: {reason}" (buffer decodes)
FrameworkError frame_not_readable(std::string_view reason);
// PROTO_CODEC_ERROR "Message too large: {n} bytes (max {limit})" (stream reads and writes)
FrameworkError stream_frame_too_large(std::uint64_t n, std::uint32_t limit);
// PROTO_CODEC_ERROR "Message too large: {n} bytes" (buffer encodes and decodes)
FrameworkError buffer_frame_too_large(std::uint64_t n);
// PROTO_CODEC_ERROR "Failed to write length prefix: {reason}"
FrameworkError write_length_prefix_failed(std::string_view reason);
// PROTO_CODEC_ERROR "Failed to write payload: {reason}"
FrameworkError write_payload_failed(std::string_view reason);

}  // namespace agent_proto::codec
