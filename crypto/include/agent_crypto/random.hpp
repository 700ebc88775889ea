#pragma once

// Random bytes from the operating system's source (getrandom(2)): the one source of keys, data
// keys, salts and nonces in the key and sealing libraries. It keeps no state of its own.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace agent_crypto::random {

// Fills `out` with random bytes from the operating system, waiting once at boot until its pool
// is initialised and retrying interrupted calls. Errors: the system's description of the fault
// when the source cannot be read (no getrandom(2), a seccomp filter); `out` is then wiped.
// Blocks only while the kernel's pool is uninitialised; thread-safe.
[[nodiscard]] std::expected<void, std::string> fill(std::span<std::uint8_t> out);

}  // namespace agent_crypto::random
