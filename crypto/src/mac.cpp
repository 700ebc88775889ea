/*
 * Computes HMAC-SHA256 through OpenSSL's one-shot `HMAC()` call. `hmac_sha256` writes the code
 * into a stack array. `hmac_sha256_hex` spells that code as hex digits. `hmac_sha256_matches`
 * recomputes the code and compares it with the presented bytes.
 */
#include "agent_crypto/mac.hpp"

#include <limits>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace agent_crypto::mac {

std::optional<HmacSha256> hmac_sha256(std::string_view key, std::string_view message) noexcept {
  HmacSha256 code{};
  unsigned int length = 0;
  // `HMAC` takes the key length as an int, so a longer key returns none rather than being
  // truncated by the cast.
  if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  // A null key pointer with length 0 is refused by some OpenSSL versions: point at the code.
  const void* key_bytes = key.empty() ? static_cast<const void*>(code.data()) : key.data();
  const unsigned char* out =
      HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
           message.size(), code.data(), &length);
  // `HMAC` returns null on failure; the length check confirms that all 32 bytes of `code` were
  // written.
  if (out == nullptr || length != code.size()) return std::nullopt;
  return code;
}

std::optional<std::string> hmac_sha256_hex(std::string_view key, std::string_view message) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::optional<HmacSha256> code = hmac_sha256(key, message);
  if (!code) return std::nullopt;
  std::string text;
  text.reserve(code->size() * 2);
  for (const std::uint8_t byte : *code) {
    // The high nibble comes first: byte 0xA7 becomes "a" then "7".
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

bool hmac_sha256_matches(std::string_view key, std::string_view message,
                         std::span<const std::uint8_t> presented) noexcept {
  const std::optional<HmacSha256> expected = hmac_sha256(key, message);
  // The length is checked first because `CRYPTO_memcmp` compares a fixed count of bytes from both
  // buffers.
  if (!expected || presented.size() != expected->size()) return false;
  return CRYPTO_memcmp(expected->data(), presented.data(), expected->size()) == 0;
}

}  // namespace agent_crypto::mac
