/*
 * Checks parse_socket_address against one table of accepted literals and one table of refused
 * strings. Each accepted case checks the family, the normalized ip text, the port and the
 * to_string round trip. Each refused case checks that parsing fails with one fixed message.
 */
#include "agent_runtime/http/socket_address.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::http {
namespace {

using Family = SocketAddress::Family;

TEST(SocketAddressTest, ReadsLiteralAddresses) {
  struct Case {
    std::string_view text;
    Family family;
    std::string_view ip;
    std::uint16_t port;
    std::string_view written;
  };
  // The written form is normalized. Leading zeros in the port are dropped, so 00080 gives 80. IPv6
  // text is compressed and lowercased, so 0:0:0:0:0:0:0:1 gives ::1 and FE80::A gives fe80::a.
  // IPv6 is written back inside brackets.
  const std::vector<Case> cases = {
      {"127.0.0.1:9090", Family::v4, "127.0.0.1", 9090, "127.0.0.1:9090"},
      {"0.0.0.0:0", Family::v4, "0.0.0.0", 0, "0.0.0.0:0"},
      {"255.255.255.255:65535", Family::v4, "255.255.255.255", 65535, "255.255.255.255:65535"},
      {"10.0.0.1:00080", Family::v4, "10.0.0.1", 80, "10.0.0.1:80"},
      {"[::1]:9090", Family::v6, "::1", 9090, "[::1]:9090"},
      {"[0:0:0:0:0:0:0:1]:80", Family::v6, "::1", 80, "[::1]:80"},
      {"[::]:0", Family::v6, "::", 0, "[::]:0"},
      {"[FE80::A]:1", Family::v6, "fe80::a", 1, "[fe80::a]:1"},
      {"[::ffff:127.0.0.1]:8", Family::v6, "::ffff:127.0.0.1", 8, "[::ffff:127.0.0.1]:8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto address = parse_socket_address(c.text);
    // On failure, ASSERT_TRUE returns from the whole test, so the dereferences below never touch
    // an empty result; the streamed error shows why parsing failed.
    ASSERT_TRUE(address.has_value()) << address.error();
    EXPECT_EQ(address->family, c.family);
    EXPECT_EQ(address->ip, c.ip);
    EXPECT_EQ(address->port, c.port);
    EXPECT_EQ(address->to_string(), c.written);
  }
}

TEST(SocketAddressTest, RefusesEverythingElse) {
  // Refused inputs include host names, unbracketed IPv6, missing or out-of-range ports, signs,
  // surrounding spaces, extra colons, a leading-zero IPv4 octet, IPv4 in brackets, a zone suffix
  // and embedded NUL bytes. The explicit lengths keep the NUL bytes inside the strings.
  const std::vector<std::string> refused = {
      "",
      "localhost:9090",
      "example.com:80",
      "::1:9090",
      "::1",
      "127.0.0.1",
      "127.0.0.1:",
      ":9090",
      "127.0.0.1:65536",
      "127.0.0.1:99999999999999999999",
      "127.0.0.1:-1",
      "127.0.0.1:+1",
      "127.0.0.1:1 ",
      " 127.0.0.1:1",
      "127.0.0.1:9090:1",
      "01.2.3.4:1",
      "1.2.3:4",
      "1.2.3.256:4",
      "[::1]",
      "[::1]:",
      "[::1]9090",
      "[::1:9090",
      "[127.0.0.1]:80",
      "[fe80::1%eth0]:80",
      "[[::1]]:80",
      std::string("127.0.0.1\0:80", 13),
      std::string("[::1\0]:80", 9),
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    const auto address = parse_socket_address(text);
    // The streamed to_string is only evaluated if the assertion fails, that is, if the parse
    // succeeded; it then shows what was produced.
    ASSERT_FALSE(address.has_value()) << address->to_string();
    EXPECT_EQ(address.error(), "invalid socket address syntax");
  }
}

}  // namespace
}  // namespace agent_runtime::http
