#pragma once

// Message authentication with HMAC-SHA256 through OpenSSL: the code of a message under a shared
// key, and its check against a code a sender presented, compared in constant time so that the
// time taken tells nothing of how much of a forged code was right. It keeps no state of its own.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace agent_crypto::mac {

// The 32 bytes of an HMAC-SHA256 code.
using HmacSha256 = std::array<std::uint8_t, 32>;

// The HMAC-SHA256 code of `message` under `key` (any length, the empty key included). None only
// when OpenSSL cannot compute it (it fails only when it cannot allocate). Thread-safe; never
// blocks.
[[nodiscard]] std::optional<HmacSha256> hmac_sha256(std::string_view key, std::string_view message) noexcept;

// The code of `hmac_sha256` as 64 lower-case hexadecimal digits, as a sender writes it; none when
// it cannot be computed. Thread-safe; never blocks.
[[nodiscard]] std::optional<std::string> hmac_sha256_hex(std::string_view key, std::string_view message);

// Whether `presented` is exactly the HMAC-SHA256 code of `message` under `key`: false for a code
// of another length or when the code cannot be computed. The bytes are compared in constant time
// (CRYPTO_memcmp). Thread-safe; never blocks.
[[nodiscard]] bool hmac_sha256_matches(std::string_view key, std::string_view message,
                                       std::span<const std::uint8_t> presented) noexcept;

}  // namespace agent_crypto::mac
