#include "agent_proto/net/loopback_host.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent_proto::net {
namespace {

TEST(LoopbackHostTest, OnlyLocalhostAndLoopbackAddressesAreLoopback) {
  struct Case {
    std::string host;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"localhost", true},
      {"LocalHost", true},
      {"LOCALHOST", true},
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"127.255.255.255", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"0.0.0.0", false},
      {"10.0.0.1", false},
      {"128.0.0.1", false},
      {"::", false},
      {"example.com", false},
      {"localhost.example", false},
      {"localhost.localdomain", false},
      {"::ffff:127.0.0.1", false},
      {"[::1]", false},
      {"127.0.0.1:8080", false},
      {"::1%lo", false},
      // A shortened IPv4 form that the resolver would accept is not a bare address.
      {"127.1", false},
      {" localhost", false},
      {"127.0.0.1 ", false},
      {"", false},
  };
  // Each host is quoted in the trace so that leading or trailing spaces stay visible in a failing
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.host + "'");
    EXPECT_EQ(is_loopback_host(c.host), c.loopback);
  }
}

}  // namespace
}  // namespace agent_proto::net
