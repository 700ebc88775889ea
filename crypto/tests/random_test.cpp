#include "agent_crypto/random.hpp"

#include <array>

#include <gtest/gtest.h>

namespace agent_crypto::random {
namespace {

TEST(RandomTest, FillsEveryByteAndNeverRepeats) {
  std::array<std::uint8_t, 64> first{};
  std::array<std::uint8_t, 64> second{};
  ASSERT_TRUE(fill(first).has_value());
  ASSERT_TRUE(fill(second).has_value());
  // 512 random bits: equal draws, or a draw of all zeros, mean the source is not being read.
  EXPECT_NE(first, second);
  EXPECT_NE(first, (std::array<std::uint8_t, 64>{}));
}

TEST(RandomTest, FillsLargeAndEmptyBuffers) {
  std::vector<std::uint8_t> large(100000);
  ASSERT_TRUE(fill(large).has_value());
  EXPECT_NE(std::count(large.begin(), large.end(), 0), static_cast<long>(large.size()));
  std::span<std::uint8_t> empty;
  EXPECT_TRUE(fill(empty).has_value());
}

}  // namespace
}  // namespace agent_crypto::random
