#pragma once

// Hashing of API keys with argon2id, and verification of a presented key against a stored
// hash. Stored hashes are PHC strings ("$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>", salt of
// 16 bytes and output of 32, both in unpadded base64). New hashes use one process-wide cost;
// verification recomputes with the parameters recorded in the stored string, so keys hashed
// under an earlier cost keep verifying after the cost changes. No key appears in any error.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "agent_auth/error.hpp"
#include "agent_auth/key.hpp"

namespace agent_auth::hash {

// The argon2id cost of new hashes, process-wide.
struct Argon2Cost {
  // Memory in KiB.
  std::uint32_t memory_kib = 19456;
  // Number of passes.
  std::uint32_t iterations = 2;
  // Lanes.
  std::uint32_t parallelism = 1;

  friend bool operator==(const Argon2Cost&, const Argon2Cost&) = default;
};

// Replaces the process-wide cost; each argument that is 0 takes its default (19456, 2, 1),
// independently of the others. Nothing is validated here: an invalid combination makes every
// later `hash_key` and `verify_key` fail with HashFailed. Takes the writer side of the cost's
// lock; thread-safe. The runtime server calls it once while it is built.
void set_argon2_cost(std::uint32_t memory_kib, std::uint32_t iterations, std::uint32_t parallelism);

// The process-wide cost in effect. Takes the reader side of the cost's lock; thread-safe.
[[nodiscard]] Argon2Cost argon2_cost();

// The PHC string of `key`'s full text under argon2id (version 19) with the process-wide cost, a
// new 16-byte salt from the operating system's random source and a 32-byte output. Errors:
// HashFailed "argon2id parameter construction failed" with detail "source" (the argon2
// library's description) when the cost breaks the limits of RFC 9106: memory at least 8 KiB and
// 8 × parallelism KiB, iterations at least 1, parallelism 1 to 16777215; HashFailed "argon2id
// hashing failed" with detail "source" when the computation itself fails (memory could not be
// allocated, the random source failed). Blocks for the whole argon2id computation (tens of
// milliseconds at the default cost): run it on the blocking pool. Thread-safe.
[[nodiscard]] std::expected<std::string, error::AuthError> hash_key(const key::ApiKeyPlaintext& key);

// Whether `key` matches `stored_hash`. The stored text is read as a PHC string first: text
// that is none fails with VerifyFailed "stored hash is malformed", detail "source" (the
// parser's description). Then the process-wide cost is checked as by `hash_key`, failing with
// the same HashFailed error whatever the key. Then the key is hashed with the algorithm
// (argon2d, argon2i or argon2id), version (16 or 19; 16 when the string names none), memory,
// iterations, parallelism, salt and output length written in the stored string, and compared
// with its output in constant time. Every other outcome is false, not an error: a different
// output, an unknown algorithm or version, parameters the argon2 library refuses, a missing
// salt or output. Blocks like `hash_key`; thread-safe.
[[nodiscard]] std::expected<bool, error::AuthError> verify_key(const key::ApiKeyPlaintext& key,
                                                               std::string_view stored_hash);

}  // namespace agent_auth::hash
