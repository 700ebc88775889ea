/*
 * Checks, through tables of inputs, how protocol version texts are read and compared.
 * `parse_major_minor` is expected to read the first two dot-separated parts as unsigned 32-bit
 * numbers and ignore anything after a second dot. It should refuse every other text with
 * `nullopt`. `is_protocol_version_compatible` is then checked against inclusive ranges, a reversed
 * range, unreadable bounds and the runtime's own constants. Each loop wraps its check in
 * `SCOPED_TRACE` so that a failing case names its input.
 */
#include "agent_proto/version/protocol_version.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace agent_proto::version {
namespace {

using MajorMinor = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

TEST(ParseMajorMinorTest, ReadsMajorAndMinorAndIgnoresFurtherParts) {
  struct Case {
    std::string_view input;
    MajorMinor expected;
  };
  // A lone "0" reads as (0, 0), so a missing minor counts as zero, yet "1." is refused below. One
  // leading "+" per part is allowed. 4294967295 is the largest unsigned 32-bit value, so it is the
  // top of the accepted range.
  const std::vector<Case> cases = {
      {"0.1", std::pair(0u, 1u)},
      {"0.1.7", std::pair(0u, 1u)},
      {"0.1.x", std::pair(0u, 1u)},
      {"1.2.3-rc1", std::pair(1u, 2u)},
      {"0", std::pair(0u, 0u)},
      {"00.01", std::pair(0u, 1u)},
      {"+0.+1", std::pair(0u, 1u)},
      {"4294967295.0", std::pair(4294967295u, 0u)},
      {"7.4294967295", std::pair(7u, 4294967295u)},
      {"12.34..", std::pair(12u, 34u)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_major_minor(c.input), c.expected);
  }
}

TEST(ParseMajorMinorTest, RefusesTextsThatAreNoVersion) {
  // 4294967296 is one past the unsigned 32-bit maximum, so a part that overflows is refused rather
  // than wrapped. A sign is accepted only once per part and only before digits.
  const std::vector<std::string_view> cases = {
      "4294967296.0",  // major too large
      "0.4294967296",  // minor too large
      "99999999999999999999999.0",
      "0.1-beta",  // the minor part is no number
      "1.",        // empty minor part
      ".1",        // empty major part
      "",
      "v0.1",
      " 0.1",  // nothing is trimmed
      "0.1 ",  // "1 " is no number
      "-1.0",
      "+",
      "+.1",
      "++1.0",
      "1.+",
      "latest",
  };
  for (const auto input : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(parse_major_minor(input), std::nullopt);
  }
}

TEST(IsProtocolVersionCompatibleTest, AcceptsExactlyTheInclusiveRange) {
  struct Case {
    std::string_view version;
    std::string_view minimum;
    std::string_view maximum;
    bool compatible;
  };
  // A version is compared by its parsed (major, minor) pair, major first. For example, "1.99" lies
  // in [0.5, 2.3] because major 1 is strictly between 0 and 2, so its minor is not checked. "0"
  // reads as (0, 0) and falls below 0.1, while "0.1.42" reads as (0, 1) and is inside.
  const std::vector<Case> cases = {
      // The registration handshake's range.
      {"0.1", "0.1", "0.1", true},
      {"0.1.0", "0.1", "0.1", true},
      {"0.1.42", "0.1", "0.1", true},
      {"0.1.9", "0.1", "0.1", true},
      {"00.01", "0.1", "0.1", true},
      {"0.0", "0.1", "0.1", false},
      {"0", "0.1", "0.1", false},
      {"0.2", "0.1", "0.1", false},
      {"1.0", "0.1", "0.1", false},
      {"0.1-beta", "0.1", "0.1", false},
      {"latest", "0.1", "0.1", false},
      // Wider ranges: major decides before minor, both bounds inclusive.
      {"1.0", "0.5", "2.3", true},
      {"0.5", "0.5", "2.3", true},
      {"2.3", "0.5", "2.3", true},
      {"0.4", "0.5", "2.3", false},
      {"2.4", "0.5", "2.3", false},
      {"1.99", "0.5", "2.3", true},
      {"3.0", "0.5", "2.3", false},
      // A minimum above the maximum accepts nothing.
      {"1.0", "2.0", "1.0", false},
      {"2.0", "2.0", "1.0", false},
      // An unreadable bound accepts nothing.
      {"0.1", "x", "0.1", false},
      {"0.1", "0.1", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " in [" + std::string(c.minimum) + ", " + std::string(c.maximum) + "]");
    EXPECT_EQ(is_protocol_version_compatible(c.version, c.minimum, c.maximum), c.compatible);
  }
}

TEST(IsProtocolVersionCompatibleTest, RuntimeAcceptsItsOwnVersion) {
  // The current version must lie in the range from `kMinimumSupportedVersion` to itself, so a
  // minimum set above `kProtocolVersion` makes this fail.
  EXPECT_TRUE(is_protocol_version_compatible(kProtocolVersion, kMinimumSupportedVersion, kProtocolVersion));
}

}  // namespace
}  // namespace agent_proto::version
