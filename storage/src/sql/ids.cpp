#include "sql/ids.hpp"

#include <array>
#include <cstdint>

#include "agent_crypto/random.hpp"
#include "sql/column_reads.hpp"

namespace agent_storage::sql {

namespace {

std::expected<std::array<std::uint8_t, 16>, std::string> random_v4() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto filled = agent_crypto::random::fill(bytes); !filled) {
    return std::unexpected(std::move(filled).error());
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return bytes;
}

std::string hex(const std::array<std::uint8_t, 16>& bytes, bool hyphens) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      out += '-';
    }
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> new_uuid() {
  auto bytes = random_v4();
  if (!bytes) {
    return std::unexpected(std::move(bytes).error());
  }
  return hex(*bytes, true);
}

std::expected<std::string, std::string> new_uuid_hex() {
  auto bytes = random_v4();
  if (!bytes) {
    return std::unexpected(std::move(bytes).error());
  }
  return hex(*bytes, false);
}

std::expected<std::string, error::StorageError> new_record_id(std::string_view driver) {
  auto id = new_uuid();
  if (!id) {
    return std::unexpected(
        driver_err(DriverError{DriverError::Kind::database, std::string(driver), 0, {}, {}, id.error()}));
  }
  return std::move(*id);
}

}  // namespace agent_storage::sql
