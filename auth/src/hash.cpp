#include "agent_auth/hash.hpp"

#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <argon2.h>

#include "agent_auth/phc_string.hpp"
#include "agent_crypto/random.hpp"

namespace agent_auth::hash {
namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kOutputBytes = 32;
constexpr Argon2Cost kDefaultCost;

// The cost is process-wide by design: the server sets it once from its configuration and
// every hash and verification in the process reads it.
std::shared_mutex cost_mutex;
Argon2Cost process_cost;

// The argon2 library's code for what is wrong with `cost` under RFC 9106, or ARGON2_OK. Checked
// in the library's own order, so its descriptions match what it would report.
int cost_fault(const Argon2Cost& cost) {
  if (cost.memory_kib < ARGON2_MIN_MEMORY) return ARGON2_MEMORY_TOO_LITTLE;
  if (static_cast<std::uint64_t>(cost.memory_kib) < 8ULL * cost.parallelism) return ARGON2_MEMORY_TOO_LITTLE;
  if (cost.iterations < ARGON2_MIN_TIME) return ARGON2_TIME_TOO_SMALL;
  if (cost.parallelism < ARGON2_MIN_LANES) return ARGON2_LANES_TOO_FEW;
  if (cost.parallelism > ARGON2_MAX_LANES) return ARGON2_LANES_TOO_MANY;
  return ARGON2_OK;
}

// The process-wide cost, or the error that every hash and verification reports while it is
// invalid.
std::expected<Argon2Cost, error::AuthError> checked_cost() {
  const Argon2Cost cost = argon2_cost();
  if (const int fault = cost_fault(cost); fault != ARGON2_OK) {
    return std::unexpected(error::AuthError::hash_parameters_invalid(argon2_error_message(fault)));
  }
  return cost;
}

std::optional<argon2_type> argon2_type_of(std::string_view algorithm) {
  if (algorithm == "argon2d") return Argon2_d;
  if (algorithm == "argon2i") return Argon2_i;
  if (algorithm == "argon2id") return Argon2_id;
  return std::nullopt;
}

}  // namespace

void set_argon2_cost(std::uint32_t memory_kib, std::uint32_t iterations, std::uint32_t parallelism) {
  const std::unique_lock lock(cost_mutex);
  process_cost.memory_kib = memory_kib == 0 ? kDefaultCost.memory_kib : memory_kib;
  process_cost.iterations = iterations == 0 ? kDefaultCost.iterations : iterations;
  process_cost.parallelism = parallelism == 0 ? kDefaultCost.parallelism : parallelism;
}

Argon2Cost argon2_cost() {
  const std::shared_lock lock(cost_mutex);
  return process_cost;
}

std::expected<std::string, error::AuthError> hash_key(const key::ApiKeyPlaintext& key) {
  std::array<std::uint8_t, kSaltBytes> salt{};
  if (auto drawn = agent_crypto::random::fill(salt); !drawn) {
    return std::unexpected(error::AuthError::hashing_failed(std::move(drawn).error()));
  }
  const auto cost = checked_cost();
  if (!cost) return std::unexpected(cost.error());

  const std::string_view text = key.secret().expose();
  // The encoded length includes the terminating NUL that the library writes.
  std::string encoded(argon2_encodedlen(cost->iterations, cost->memory_kib, cost->parallelism, kSaltBytes,
                                        kOutputBytes, Argon2_id),
                      '\0');
  const int result = argon2id_hash_encoded(cost->iterations, cost->memory_kib, cost->parallelism, text.data(),
                                           text.size(), salt.data(), salt.size(), kOutputBytes, encoded.data(),
                                           encoded.size());
  if (result != ARGON2_OK) return std::unexpected(error::AuthError::hashing_failed(argon2_error_message(result)));
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

std::expected<bool, error::AuthError> verify_key(const key::ApiKeyPlaintext& key, std::string_view stored_hash) {
  const auto phc = phc::parse_phc_string(stored_hash);
  if (!phc) return std::unexpected(error::AuthError::stored_hash_malformed(phc.error()));
  if (const auto cost = checked_cost(); !cost) return std::unexpected(cost.error());

  const auto type = argon2_type_of(phc->algorithm);
  if (!type) return false;
  if (phc->version && *phc->version != ARGON2_VERSION_10 && *phc->version != ARGON2_VERSION_13) return false;
  if (!phc->salt || !phc->hash) return false;

  // The parser admits no NUL, so the copy is the whole stored text as a C string.
  const std::string encoded(stored_hash);
  const std::string_view text = key.secret().expose();
  return argon2_verify(encoded.c_str(), text.data(), text.size(), *type) == ARGON2_OK;
}

}  // namespace agent_auth::hash
