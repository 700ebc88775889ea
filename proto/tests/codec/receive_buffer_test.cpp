#include "codec/receive_buffer.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent_proto::codec {
namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// Fills the buffer in pieces of at most `piece` bytes and returns the capacity seen before each
// piece was received.
std::vector<std::size_t> fill(ReceiveBuffer& buffer, std::size_t piece, char byte) {
  std::vector<std::size_t> capacities;
  while (!buffer.complete()) {
    auto space = buffer.prepare();
    EXPECT_FALSE(space.empty());
    capacities.push_back(buffer.capacity());
    const std::size_t n = std::min(piece, space.size());
    std::fill_n(space.data(), n, byte);
    buffer.commit(n);
  }
  return capacities;
}

TEST(ReceiveBufferTest, AnnouncedLengthCostsNothingUntilBytesArrive) {
  ReceiveBuffer buffer(16 * kMiB);
  EXPECT_EQ(buffer.capacity(), 0u);
  auto space = buffer.prepare();
  EXPECT_EQ(space.size(), ReceiveBuffer::kFirstStepBytes);
  buffer.commit(10);
  EXPECT_EQ(buffer.prepare().size(), ReceiveBuffer::kFirstStepBytes - 10);
  EXPECT_EQ(buffer.capacity(), ReceiveBuffer::kFirstStepBytes);
  EXPECT_FALSE(buffer.complete());
}

TEST(ReceiveBufferTest, GrowsByDoublingUpToTheAnnouncedLength) {
  struct Case {
    std::size_t total;
    std::vector<std::size_t> capacities;
  };
  const std::vector<Case> cases = {
      {10, {10}},
      {64 * kKiB, {64 * kKiB}},
      {64 * kKiB + 1, {64 * kKiB, 64 * kKiB + 1}},
      {300 * kKiB, {64 * kKiB, 128 * kKiB, 256 * kKiB, 300 * kKiB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    ReceiveBuffer buffer(c.total);
    const auto seen = fill(buffer, 64 * kKiB, 'x');
    std::vector<std::size_t> distinct;
    for (const auto capacity : seen) {
      if (distinct.empty() || distinct.back() != capacity) distinct.push_back(capacity);
    }
    EXPECT_EQ(distinct, c.capacities);
    EXPECT_EQ(buffer.text(), std::string(c.total, 'x'));
  }
}

TEST(ReceiveBufferTest, KeepsEveryByteAcrossGrowth) {
  ReceiveBuffer buffer(200 * kKiB + 3);
  std::string expected;
  char byte = 'a';
  // Pieces of 1000 bytes cross each step at a different place.
  while (!buffer.complete()) {
    auto space = buffer.prepare();
    const std::size_t n = std::min<std::size_t>(1000, space.size());
    std::fill_n(space.data(), n, byte);
    expected.append(n, byte);
    buffer.commit(n);
    byte = byte == 'z' ? 'a' : static_cast<char>(byte + 1);
  }
  EXPECT_EQ(buffer.text(), expected);
  EXPECT_TRUE(buffer.prepare().empty());
}

TEST(ReceiveBufferTest, ZeroLengthIsCompleteAtOnce) {
  ReceiveBuffer buffer(0);
  EXPECT_TRUE(buffer.complete());
  EXPECT_TRUE(buffer.prepare().empty());
  EXPECT_EQ(buffer.text(), "");
}

}  // namespace
}  // namespace agent_proto::codec
