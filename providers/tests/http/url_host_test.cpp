#include "agent_providers/http/url_host.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_providers::http {
namespace {

// Only the host survives: never the user part (which may hold a credential), the port, the path
// or the query.
TEST(UrlHostTest, KeepsOnlyTheHost) {
  struct Case {
    std::string_view name;
    std::string_view url;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {"PathAndQueryDropped", "https://api.example.com/v1/x?key=secret", "api.example.com"},
      {"UserPartDropped", "https://user:secret@proxy.example:8443/v1", "proxy.example"},
      {"Address", "http://127.0.0.1:11434", "127.0.0.1"},
      {"BracketedIpv6", "http://[::1]:8080/x", "::1"},
      {"NotAUrl", "not a url", std::nullopt},
      {"OtherScheme", "ftp://files.example/", std::nullopt},
      {"NoHost", "http:///v1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(url_host(c.url), c.host);
  }
}

}  // namespace
}  // namespace agent_providers::http
