#include "agent_proto/id/uuid_v4.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <openssl/err.h>
#include <openssl/rand.h>

namespace agent_proto::id {
namespace {

// A uniform random number generator over OpenSSL's RAND_bytes, for Boost.UUID to draw from.
// RAND_bytes reports failure instead of throwing; the generator remembers the first failure and
// its reason, and the caller checks after drawing.
class CryptoRandom {
 public:
  using result_type = unsigned long;

  static constexpr result_type min() { return std::numeric_limits<result_type>::min(); }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }

  result_type operator()() {
    std::array<unsigned char, sizeof(result_type)> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1 && failure_.empty()) {
      failure_ = reason();
    }
    result_type value = 0;
    for (const unsigned char b : bytes) value = (value << 8) | b;
    return value;
  }

  const std::string& failure() const { return failure_; }

 private:
  static std::string reason() {
    const unsigned long code = ERR_get_error();
    if (code == 0) return "RAND_bytes failed";
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return std::string(text.data());
  }

  std::string failure_;
};

std::expected<boost::uuids::uuid, FrameworkError> random_uuid() {
  CryptoRandom random;
  boost::uuids::basic_random_generator<CryptoRandom> generate(random);
  const boost::uuids::uuid value = generate();
  if (!random.failure().empty()) {
    return std::unexpected(FrameworkError(FrameworkErrorCode::InternalError,
                                          "Failed to generate a random identifier: " + random.failure()));
  }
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
