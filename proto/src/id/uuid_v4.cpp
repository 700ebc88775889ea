#include "agent_proto/id/uuid_v4.hpp"

#include <array>
#include <cstdint>
#include <string>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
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

// Sixteen bytes from the cryptographic random source in one draw (each draw costs the source
// a fork check and a generator step), with the version (4) and variant (RFC 4122) bits set.
std::expected<boost::uuids::uuid, FrameworkError> random_uuid() {
  boost::uuids::uuid value{};
  if (RAND_bytes(value.data, static_cast<int>(value.size())) != 1) {
    return std::unexpected(FrameworkError(FrameworkErrorCode::InternalError,
                                          "Failed to generate a random identifier: " + random_failure_reason()));
  }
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
