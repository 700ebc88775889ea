#include "agent_crypto/wiped_block.hpp"

#include <algorithm>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

namespace agent_crypto::secret {
namespace {

static_assert(!std::is_copy_constructible_v<WipedBlock>);
static_assert(!std::is_copy_assignable_v<WipedBlock>);
static_assert(std::is_nothrow_move_constructible_v<WipedBlock>);

TEST(WipedBlockTest, StartsZeroedAtItsSize) {
  WipedBlock block(5);
  ASSERT_EQ(block.size(), 5u);
  EXPECT_TRUE(std::all_of(block.bytes().begin(), block.bytes().end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(WipedBlock().empty());
  EXPECT_TRUE(WipedBlock(0).empty());
}

TEST(WipedBlockTest, MoveLeavesTheSourceEmpty) {
  WipedBlock block(3);
  block.bytes()[0] = 7;
  WipedBlock moved(std::move(block));
  EXPECT_TRUE(block.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is specified.
  ASSERT_EQ(moved.size(), 3u);
  EXPECT_EQ(moved.bytes()[0], 7);

  WipedBlock target(10);
  target = std::move(moved);
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
  ASSERT_EQ(target.size(), 3u);
  EXPECT_EQ(target.bytes()[0], 7);
}

TEST(WipedBlockTest, WipeZeroesBytes) {
  std::uint8_t bytes[4] = {1, 2, 3, 4};
  wipe(bytes);
  EXPECT_TRUE(std::all_of(std::begin(bytes), std::end(bytes), [](std::uint8_t b) { return b == 0; }));
}

TEST(WipedBlockTest, WipeZeroesAndEmptiesText) {
  std::string text(40, 'k');
  const char* storage = text.data();
  wipe(text);
  EXPECT_TRUE(text.empty());
  ASSERT_EQ(text.data(), storage);
  EXPECT_TRUE(std::all_of(storage, storage + 40, [](char c) { return c == 0; }));
}

}  // namespace
}  // namespace agent_crypto::secret
