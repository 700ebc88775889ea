/*
 * Checks the shared message size limit that max_message_size() reads. It starts at 16777216 bytes,
 * and set_max_message_bytes takes a 64-bit count in which 0 brings back that default and any count
 * above 4294967295 is held at 4294967295.
 */
#include "agent_proto/codec/message_size_limit.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/codec/frame_format.hpp"
#include "support/size_limit.hpp"

namespace agent_proto::codec {
namespace {

TEST(MessageSizeLimitTest, DefaultIsSixteenMebibytes) { EXPECT_EQ(max_message_size(), 16777216u); }

TEST(MessageSizeLimitTest, SetMaxMessageBytes) {
  struct Case {
    std::uint64_t n;
    std::uint32_t limit;
  };
  const std::vector<Case> cases = {
      {0, 16777216},
      {100, 100},
      {1, 1},
      {16777216, 16777216},
      {4294967295, 4294967295},
      {4294967296, 4294967295},
      {UINT64_MAX, 4294967295},
  };
  test_support::ScopedSizeLimit restore(0);
  // The cases run in order against one shared limit, so each set replaces the last.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    set_max_message_bytes(c.n);
    EXPECT_EQ(max_message_size(), c.limit);
  }
}

}  // namespace
}  // namespace agent_proto::codec
