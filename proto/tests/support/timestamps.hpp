#pragma once

// Test helper: an instant from its RFC 3339 text, as tests write them.

#include <string_view>

#include <gtest/gtest.h>

#include "agent_proto/time/timestamp.hpp"

namespace agent_proto::test_support {

// The instant of `text`; a text that does not read fails the calling test and gives the epoch.
inline time::Timestamp at(std::string_view text) {
  auto t = time::parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(time::Timestamp{});
}

}  // namespace agent_proto::test_support
