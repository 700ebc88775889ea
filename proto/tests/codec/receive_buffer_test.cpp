/*
 * Exercises ReceiveBuffer, which collects one message of a length announced up front through a
 * prepare/commit loop. prepare() hands out the writable space left in the current capacity,
 * commit(n) counts n bytes written there, complete() turns true once every announced byte is in,
 * and text() shows them. Lengths below kMappedBytes start at the smaller of kFirstStepBytes and
 * the length, then double until capped at the length. Longer ones are mapped whole and hold memory
 * only for the pages written.
 */
#include "codec/receive_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
  // The loop stops only on complete(), so a prepare() offering no space before then would spin
  // forever; the empty check flags that. Capacity is recorded before commit, so a step taken
  // inside prepare() shows in the same entry.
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

// The pages of [data, data + bytes) the process holds in memory.
std::size_t resident_pages(const char* data, std::size_t bytes) {
  // Rounds data down to its page, then counts pages through the last byte. With 4096-byte pages,
  // 10 bytes starting 100 bytes into a page give (100 + 10 + 4095) / 4096 = 1 page. mincore sets
  // bit 0 of each entry for a resident page.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data) / page * page;
  const std::size_t pages = (reinterpret_cast<std::uintptr_t>(data) + bytes - start + page - 1) / page;
  std::vector<unsigned char> in_memory(pages);
  EXPECT_EQ(::mincore(reinterpret_cast<void*>(start), pages * page, in_memory.data()), 0);
  return static_cast<std::size_t>(std::count_if(in_memory.begin(), in_memory.end(), [](unsigned char b) { return b & 1; }));
}

TEST(ReceiveBufferTest, AnnouncedLengthCostsNothingUntilBytesArrive) {
  // A short text: the first step only.
  ReceiveBuffer short_text(ReceiveBuffer::kMappedBytes - 1);
  // kMappedBytes - 1 is the longest length kept off the mapped path, and nothing is allocated
  // before the first prepare().
  EXPECT_EQ(short_text.capacity(), 0u);
  auto space = short_text.prepare();
  EXPECT_EQ(space.size(), ReceiveBuffer::kFirstStepBytes);
  short_text.commit(10);
  EXPECT_EQ(short_text.prepare().size(), ReceiveBuffer::kFirstStepBytes - 10);
  EXPECT_EQ(short_text.capacity(), ReceiveBuffer::kFirstStepBytes);
  EXPECT_FALSE(short_text.mapped());
  EXPECT_FALSE(short_text.complete());

  // A long one: the whole text is reserved, but only the pages written are held.
  ReceiveBuffer long_text(16 * kMiB);
  space = long_text.prepare();
  ASSERT_TRUE(long_text.mapped());
  EXPECT_EQ(space.size(), 16 * kMiB);
  EXPECT_EQ(resident_pages(space.data(), space.size()), 0u);
  std::fill_n(space.data(), 10, 'x');
  long_text.commit(10);
  // Ten written bytes bring in only the one page they land on.
  EXPECT_EQ(resident_pages(space.data(), space.size()), 1u);
  EXPECT_EQ(long_text.prepare().data(), space.data() + 10);
  EXPECT_EQ(long_text.text(), "xxxxxxxxxx");
}

TEST(ReceiveBufferTest, GrowsByDoublingUpToTheAnnouncedLengthOrIsMappedWhole) {
  struct Case {
    std::size_t total;
    std::vector<std::size_t> capacities;
  };
  const std::vector<Case> cases = {
      {10, {10}},
      {64 * kKiB, {64 * kKiB}},
      {64 * kKiB + 1, {64 * kKiB, 64 * kKiB + 1}},
      {300 * kKiB, {64 * kKiB, 128 * kKiB, 256 * kKiB, 300 * kKiB}},
      // Long enough to be mapped whole: it never grows.
      {ReceiveBuffer::kMappedBytes, {ReceiveBuffer::kMappedBytes}},
      {3 * kMiB + 5, {3 * kMiB + 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    ReceiveBuffer buffer(c.total);
    // Capacity is recorded once per 64 KiB piece, so repeats are folded into distinct steps; 300
    // KiB gives 64, 128 and 256 KiB, then 300 KiB rather than 512 KiB.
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
