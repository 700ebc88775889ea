#include "agent_proto/id/uuid_v4.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

namespace agent_proto::id {
namespace {

// Why the random source failed: OpenSSL's first queued error, or a fixed text without one.
std::string random_failure_reason() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "RAND_bytes failed";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return std::string(text.data());
}

// Identifiers are drawn from the cryptographic random source a batch at a time, per thread:
// each draw costs the source a fork check (a system call) and a generator step, and a message
// needs an identifier. A child made by fork starts with every batch used up, so parent and child
// never hand out the same bytes.
constexpr std::size_t kUuidsPerDraw = 64;

std::atomic<std::uint64_t> fork_generation{0};

void after_fork_in_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct RandomBatch {
  std::array<std::uint8_t, kUuidsPerDraw * 16> bytes{};
  std::size_t used = sizeof(bytes);
  std::uint64_t generation = 0;
};

// Sixteen random bytes, with the version (4) and variant (RFC 4122) bits set.
std::expected<boost::uuids::uuid, FrameworkError> random_uuid() {
  static const bool fork_handler = [] {
    ::pthread_atfork(nullptr, nullptr, after_fork_in_child);
    return true;
  }();
  static_cast<void>(fork_handler);
  thread_local RandomBatch batch;
  const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  if (batch.used == batch.bytes.size() || batch.generation != generation) {
    if (RAND_bytes(batch.bytes.data(), static_cast<int>(batch.bytes.size())) != 1) {
      return std::unexpected(FrameworkError(FrameworkErrorCode::InternalError,
                                            "Failed to generate a random identifier: " + random_failure_reason()));
    }
    batch.used = 0;
    batch.generation = generation;
  }
  boost::uuids::uuid value{};
  std::memcpy(value.data, batch.bytes.data() + batch.used, value.size());
  // Bytes handed out are not kept.
  OPENSSL_cleanse(batch.bytes.data() + batch.used, value.size());
  batch.used += value.size();
  value.data[6] = static_cast<std::uint8_t>((value.data[6] & 0x0F) | 0x40);
  value.data[8] = static_cast<std::uint8_t>((value.data[8] & 0x3F) | 0x80);
  return value;
}

}  // namespace

std::expected<std::string, FrameworkError> new_uuid_v4() {
  auto value = random_uuid();
  if (!value) return std::unexpected(std::move(value).error());
  return boost::uuids::to_string(*value);
}

std::expected<std::string, FrameworkError> new_uuid_v4_hex() {
  auto value = random_uuid();
  if (!value) return std::unexpected(std::move(value).error());
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * value->size());
  for (const std::uint8_t byte : *value) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

}  // namespace agent_proto::id
