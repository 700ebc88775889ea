#include "agent_proto/id/uuid_v4.hpp"

#include <cstddef>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace agent_proto::id {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(NewUuidV4Test, WritesLowerCaseHyphenatedVersionFourText) {
  for (int i = 0; i < 200; ++i) {
    auto id = new_uuid_v4();
    ASSERT_TRUE(id.has_value()) << id.error().text();
    const std::string& text = *id;
    SCOPED_TRACE(text);
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t at = 0; at < text.size(); ++at) {
      if (at == 8 || at == 13 || at == 18 || at == 23) {
        EXPECT_EQ(text[at], '-');
      } else {
        EXPECT_TRUE(is_lower_hex(text[at])) << "at " << at;
      }
    }
    // Version 4, and the RFC 4122 variant (binary 10xx).
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  }
}

TEST(NewUuidV4Test, DrawsADifferentIdEachTime) {
  std::set<std::string> seen;
  constexpr int kDraws = 10000;
  for (int i = 0; i < kDraws; ++i) {
    auto id = new_uuid_v4();
    ASSERT_TRUE(id.has_value()) << id.error().text();
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kDraws));
}

}  // namespace
}  // namespace agent_proto::id
