// The pieces of the plain health probe that need no socket: the case-blind prefix test and the
// answer's bytes.

#include "ws/health_probe.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::ws {
namespace {

TEST(StartsWithIgnoreCaseTest, FoldsAsciiLettersOnly) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string_view prefix;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"SameCase", "GET /health HTTP/1.1", "GET /health", true},
      {"MixedCase", "get /HEALTH HTTP/1.0", "GET /health", true},
      {"ExactlyThePrefix", "GET /health", "GET /health", true},
      {"ShorterThanThePrefix", "GET /heal", "GET /health", false},
      {"EmptyPrefix", "anything", "", true},
      {"BothEmpty", "", "", true},
      {"TabForSpace", "GET\t/health", "GET /health", false},
      {"OtherPath", "GET /status", "GET /health", false},
      // Bytes 32 apart that are no ASCII letters stay distinct.
      {"BracketAndBrace", "[", "{", false},
      {"AtAndBacktick", "@", "`", false},
      // Bytes above ASCII are compared as they are: Latin-1 capital and small E acute.
      {"LatinOneLetters", "\xC9", "\xE9", false},
      {"NulInside", std::string("GET\0/health", 11), "GET /health", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(starts_with_ignore_case(c.bytes, c.prefix), c.matches);
  }
}

TEST(HealthResponseTest, IsTheFixedHeadThenTheBody) {
  EXPECT_EQ(health_response(R"({"a":1})"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\nConnection: close\r\n\r\n"
            R"({"a":1})");
  // The length counts bytes, not characters.
  EXPECT_EQ(health_response("\xC3\xA9"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"
            "\xC3\xA9");
}

}  // namespace
}  // namespace agent_runtime::ws
