#pragma once

// One-way digests of short secrets and texts, through OpenSSL's EVP interface: the key under
// which a cache keeps something built from a secret without keeping the secret itself. It keeps
// no state of its own.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace agent_crypto::digest {

// The 32 bytes of a SHA-256 digest.
using Sha256 = std::array<std::uint8_t, 32>;

// The SHA-256 digest of the bytes of `text`. None only when OpenSSL cannot run the digest (it
// fails only when it cannot allocate); a caller then does without whatever the digest would have
// keyed. Pure apart from OpenSSL's own allocation; thread-safe; never blocks.
[[nodiscard]] std::optional<Sha256> sha256(std::string_view text) noexcept;

}  // namespace agent_crypto::digest
