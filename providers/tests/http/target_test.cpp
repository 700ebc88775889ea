#include "http/target.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_providers::http {
namespace {

TEST(TargetTest, ReadsUrls) {
  struct Case {
    std::string_view name;
    std::string_view url;
    bool tls;
    std::string_view host;
    std::uint16_t port;
    std::string_view host_header;
    std::string_view path;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"HttpsDefaultPort", "https://api.anthropic.com/v1/messages", true, "api.anthropic.com", 443, "api.anthropic.com",
       "/v1/messages", false},
      {"HttpDefaultPort", "http://example.com", false, "example.com", 80, "example.com", "/", false},
      {"ExplicitPort", "http://127.0.0.1:11434/v1/chat/completions", false, "127.0.0.1", 11434, "127.0.0.1:11434",
       "/v1/chat/completions", true},
      {"QueryKept", "https://h.example/p?a=1&b=2", true, "h.example", 443, "h.example", "/p?a=1&b=2", false},
      {"FragmentDropped", "https://h.example/p#frag", true, "h.example", 443, "h.example", "/p", false},
      {"DoubleSlashKept", "https://h.example//v1/messages", true, "h.example", 443, "h.example", "//v1/messages",
       false},
      {"Ipv6Loopback", "http://[::1]:8080/x", false, "::1", 8080, "[::1]:8080", "/x", true},
      {"Ipv4MappedLoopback", "http://[::ffff:127.0.0.1]/", false, "::ffff:127.0.0.1", 80, "[::ffff:127.0.0.1]", "/",
       true},
      {"LocalhostAnyCase", "http://LocalHost:1/", false, "LocalHost", 1, "LocalHost:1", "/", true},
      {"WholeLoopbackNetwork", "http://127.9.8.7/", false, "127.9.8.7", 80, "127.9.8.7", "/", true},
      {"PrivateAddressIsNotLoopback", "http://10.0.0.1/", false, "10.0.0.1", 80, "10.0.0.1", "/", false},
      {"UpperCaseScheme", "HTTPS://h.example/", true, "h.example", 443, "h.example", "/", false},
      {"EmptyPortMeansDefault", "http://h.example:/", false, "h.example", 80, "h.example:", "/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = parse_target(c.url);
    ASSERT_TRUE(target.has_value()) << target.error().message;
    EXPECT_EQ(target->tls, c.tls);
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->host_header, c.host_header);
    EXPECT_EQ(target->path, c.path);
    EXPECT_EQ(target->loopback, c.loopback);
  }
}

TEST(TargetTest, RefusesUrls) {
  struct Case {
    std::string_view name;
    std::string_view url;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"NotAUrl", "not a url", "invalid URL 'not a url'"},
      {"Empty", "", "invalid URL ''"},
      {"OtherScheme", "ftp://h.example/", "unsupported URL scheme 'ftp' in 'ftp://h.example/'"},
      {"NoHost", "http:///path", "URL 'http:///path' has no host"},
      {"PortOutOfRange", "http://h.example:70000/", "invalid port in URL 'http://h.example:70000/'"},
      {"PortZero", "http://h.example:0/", "invalid port in URL 'http://h.example:0/'"},
      {"UserInfoNeverShown", "ftp://user:secret@h.example/", "unsupported URL scheme 'ftp' in 'ftp://h.example/'"},
      {"UserInfoNeverShownInvalid", "http://user:secret@h example/", "invalid URL 'http://h example/'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = parse_target(c.url);
    ASSERT_FALSE(target.has_value());
    EXPECT_EQ(target.error().message, c.error);
  }
}

TEST(TargetTest, RedactsUserInfo) {
  struct Case {
    std::string_view url;
    std::string_view shown;
  };
  const std::vector<Case> cases = {
      {"https://user:pass@h.example/p", "https://h.example/p"},
      {"https://user@h.example", "https://h.example"},
      {"https://a@b:pass@h.example/p@q", "https://h.example/p@q"},
      {"https://h.example/p@q", "https://h.example/p@q"},
      {"http://h.example?x=@y", "http://h.example?x=@y"},
      {"no scheme at all @ here", "no scheme at all @ here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact_url(c.url), c.shown);
  }
}

TEST(TargetTest, PrepareChecksHeadersAndCredentials) {
  struct Case {
    std::string_view name;
    std::string url;
    std::vector<Header> headers;
    bool credentials;
    std::string_view error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"PlainHttpToLoopbackWithKey", "http://127.0.0.1:9/x", {{"x-api-key", "k"}}, true, ""},
      {"PlainHttpToLocalhostWithKey", "http://localhost:9/x", {{"x-api-key", "k"}}, true, ""},
      {"PlainHttpToIpv6LoopbackWithKey", "http://[::1]:9/x", {{"x-api-key", "k"}}, true, ""},
      {"HttpsAnywhereWithKey", "https://h.example/x", {{"x-api-key", "k"}}, true, ""},
      {"PlainHttpAnywhereWithoutKey", "http://10.1.2.3:11434/x", {}, false, ""},
      {"PlainHttpElsewhereWithKey",
       "http://h.example/x",
       {{"x-api-key", "k"}},
       true,
       "refusing to send credentials over plain http to 'h.example', which is not a loopback address; use https"},
      {"PlainHttpToPrivateAddressWithKey",
       "http://192.168.1.5:11434/x",
       {{"Authorization", "Bearer k"}},
       true,
       "refusing to send credentials over plain http to '192.168.1.5', which is not a loopback address; use https"},
      {"LineBreakInValue",
       "https://h.example/x",
       {{"x-api-key", "abc\r\nInjected: 1"}},
       true,
       "header 'x-api-key' has a value that is not a valid header value"},
      {"NulInValue",
       "https://h.example/x",
       {{"x-api-key", std::string("a\0b", 3)}},
       true,
       "header 'x-api-key' has a value that is not a valid header value"},
      {"TabInValueAllowed", "https://h.example/x", {{"x-note", "a\tb"}}, false, ""},
      {"Utf8InValueAllowed", "https://h.example/x", {{"x-note", "caf\xC3\xA9"}}, false, ""},
      {"SpaceInName", "https://h.example/x", {{"x api", "v"}}, false, "'x api' is not a valid header name"},
      {"EmptyName", "https://h.example/x", {{"", "v"}}, false, "'' is not a valid header name"},
      {"BadUrlFirst", "nope", {{"x-api-key", "k"}}, true, "invalid URL 'nope'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.url = c.url;
    request.headers = c.headers;
    request.carries_credentials = c.credentials;
    auto prepared = prepare(std::move(request));
    if (c.error.empty()) {
      EXPECT_TRUE(prepared.has_value()) << prepared.error().message;
    } else {
      ASSERT_FALSE(prepared.has_value());
      EXPECT_EQ(prepared.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace agent_providers::http
