// The addresses under which the webhook requests report webhooks: the base from the settings
// (trailing slashes removed) and the path segments encoded so that any tenant id or name gives an
// address whose segments decode back to it.

#include "agent_runtime/webhook/webhook_views.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <gtest/gtest.h>

namespace agent_runtime::webhook {
namespace {

TEST(BuildPublicUrlTest, BaseFromTheSettingsAndEncodedSegments) {
  struct Case {
    std::string name;
    std::optional<std::string> public_url;
    std::string host;
    std::uint16_t port;
    std::string tenant;
    std::string webhook;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"ListenAddress", std::nullopt, "127.0.0.1", 9100, "acme", "orders",
       "http://127.0.0.1:9100/webhooks/acme/orders"},
      {"IPv6ListenAddress", std::nullopt, "[::1]", 9200, "acme", "orders", "http://[::1]:9200/webhooks/acme/orders"},
      {"PublicUrl", "https://hooks.example.com/base", "127.0.0.1", 9100, "acme", "orders",
       "https://hooks.example.com/base/webhooks/acme/orders"},
      {"SeveralTrailingSlashes", "https://hooks.example.com///", "127.0.0.1", 9100, "acme", "orders",
       "https://hooks.example.com/webhooks/acme/orders"},
      {"EmptyPublicUrl", "", "127.0.0.1", 9100, "acme", "orders", "/webhooks/acme/orders"},
      {"OrdinaryIdsUnchanged", std::nullopt, "127.0.0.1", 9100, "0f3c-Org_1.x~", "nightly-report.v2",
       "http://127.0.0.1:9100/webhooks/0f3c-Org_1.x~/nightly-report.v2"},
      {"TenantWithSlashAndBlank", std::nullopt, "127.0.0.1", 9100, "a/b c", "orders",
       "http://127.0.0.1:9100/webhooks/a%2Fb%20c/orders"},
      {"PercentQuestionAndHash", std::nullopt, "127.0.0.1", 9100, "100%?#", "x", "http://127.0.0.1:9100/webhooks/100%25%3F%23/x"},
      {"NonAscii", std::nullopt, "127.0.0.1", 9100, "m\xc3\xbcnchen", "\xe2\x82\xac",
       "http://127.0.0.1:9100/webhooks/m%C3%BCnchen/%E2%82%AC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::WebhookIngressConfig ingress;
    ingress.public_url = c.public_url;
    ingress.host = c.host;
    ingress.port = c.port;
    const std::string url = build_public_url(ingress, c.tenant, c.webhook);
    EXPECT_EQ(url, c.url);
    // The listener's reading of the path gives the tenant and name back.
    if (!c.public_url || !c.public_url->empty()) {
      auto parsed = boost::urls::parse_uri(url);
      ASSERT_TRUE(parsed.has_value());
      std::vector<std::string> segments;
      for (const auto& segment : parsed->segments()) segments.push_back(segment);
      ASSERT_GE(segments.size(), 3U);
      EXPECT_EQ(segments[segments.size() - 2], c.tenant);
      EXPECT_EQ(segments.back(), c.webhook);
    }
  }
}

}  // namespace
}  // namespace agent_runtime::webhook
