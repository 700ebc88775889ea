#pragma once

// A strict decoder of standard base64 (the RFC 4648 alphabet with "+" and "/"), for text whose
// one valid spelling must be enforced: the master key (padded) and the hash output of a PHC
// string (unpadded). Only the canonical form decodes: no white space, no URL-safe alphabet, no
// padding where it does not belong, and zero spare bits in the last character. Fault
// descriptions name a position, never the characters found, since the text may be a key.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "agent_crypto/wiped_block.hpp"

namespace agent_crypto::base64 {

enum class Padding : std::uint8_t {
  // The length is a multiple of 4, with one or two "=" closing a short last group.
  required,
  // No "=" at all; a last group of 2 or 3 characters stands as it is.
  forbidden,
};

// The decoded bytes, in a block that is wiped when freed. Errors (the description is the whole
// error): "invalid length" (padded text whose length is not a multiple of 4, or any text that
// leaves a single character in its last group); "invalid padding at offset {i}" (an "=" that
// does not close the text, or any "=" when padding is forbidden); "invalid character at offset
// {i}" (a byte outside the alphabet); "non-zero trailing bits at offset {i}" (the last data
// character carries bits beyond the decoded length). Offsets count bytes from 0. The empty text
// decodes to no bytes. Pure; thread-safe.
[[nodiscard]] std::expected<secret::WipedBlock, std::string> decode(std::string_view text, Padding padding);

}  // namespace agent_crypto::base64
