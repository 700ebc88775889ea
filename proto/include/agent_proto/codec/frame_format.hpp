#pragma once

// The frame format of every connection: a 4-byte big-endian length N, then N bytes of one
// envelope as compact JSON text. No magic number, version, checksum or terminator; frames follow
// each other directly on a stream, and each WebSocket binary message holds exactly one. The
// prose description is proto/doc/frame_format.md.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace agent_proto::codec {

// Bytes of the length prefix. N does not count them.
inline constexpr std::size_t kLengthPrefixBytes = 4;

// The frame-size limit of a process that sets none (16 MiB). It bounds N, the JSON text only.
inline constexpr std::uint32_t kDefaultMaxMessageBytes = 16777216;

// The length prefix of a frame whose JSON text is `n` bytes long.
constexpr std::array<char, kLengthPrefixBytes> encode_length_prefix(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// N, read from the first four bytes of a frame.
constexpr std::uint32_t decode_length_prefix(std::span<const char, kLengthPrefixBytes> prefix) {
  std::uint32_t n = 0;
  for (const char byte : prefix) n = (n << 8) | static_cast<unsigned char>(byte);
  return n;
}

}  // namespace agent_proto::codec
