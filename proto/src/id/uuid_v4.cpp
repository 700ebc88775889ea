#include "agent_proto/id/uuid_v4.hpp"

#include <array>
#include <cstddef>
#include <string>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace agent_proto::id {
namespace {

// Why RAND_bytes failed, from OpenSSL's error queue.
std::string rand_failure_reason() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "RAND_bytes failed";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return std::string(text.data());
}

}  // namespace

std::expected<std::string, FrameworkError> new_uuid_v4() {
  // All 16 bytes in one draw: each call into the random source costs far more than the bytes.
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected(FrameworkError(FrameworkErrorCode::InternalError,
                                          "Failed to generate a random identifier: " + rand_failure_reason()));
  }
  // Version 4 in the high nibble of byte 6, the RFC 4122 variant in the two high bits of byte 8.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

}  // namespace agent_proto::id
