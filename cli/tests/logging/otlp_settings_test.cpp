#include "agent_cli/logging/otlp_settings.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent_cli::logging {
namespace {

using Variables = std::map<std::string, std::string>;

quelmo::EnvironmentLookup lookup_of(Variables variables) {
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

struct EndpointCase {
  std::string_view name;
  std::string_view configured;
  Variables variables;
  std::string_view endpoint;
  std::string_view authority;
  bool tls;
};

TEST(OtlpSettingsTest, TheStandardEndpointVariablesWinAndEmptyMeansTheLocalDefault) {
  const std::vector<EndpointCase> cases = {
      {"Configured", "http://collector:4317", {}, "http://collector:4317", "collector:4317", false},
      {"EmptyMeansLocalHost", "", {}, "http://localhost:4317", "localhost:4317", false},
      {"HttpsDefaultPortAndTls", "https://collector", {}, "https://collector", "collector:443", true},
      {"HttpDefaultPort", "HTTP://collector/ignored/path", {}, "HTTP://collector/ignored/path", "collector:80", false},
      {"Ipv6Literal", "http://[::1]:4317", {}, "http://[::1]:4317", "[::1]:4317", false},
      {"UserInfoIsNotPartOfTheAuthority", "http://user:secret@host:1", {}, "http://user:secret@host:1", "host:1", false},
      {"TracesEndpointWins",
       "http://configured:1",
       {{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://traces:2"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://general:3"}},
       "http://traces:2",
       "traces:2",
       false},
      {"GeneralEndpointWinsOverTheConfiguredOne",
       "",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://general:3"}},
       "https://general:3",
       "general:3",
       true},
      {"EmptyStandardVariablesDoNotCount",
       "http://configured:1",
       {{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", ""}, {"OTEL_EXPORTER_OTLP_ENDPOINT", ""}},
       "http://configured:1",
       "configured:1",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto settings = read_otlp_settings(c.configured, lookup_of(c.variables));
    ASSERT_TRUE(settings.has_value()) << settings.error();
    EXPECT_EQ(settings->connection.endpoint, c.endpoint);
    EXPECT_EQ(settings->connection.authority, c.authority);
    EXPECT_EQ(settings->connection.tls, c.tls);
  }
}

struct ErrorCase {
  std::string_view name;
  std::string_view configured;
  std::string_view error;
};

TEST(OtlpSettingsTest, RefusesAddressesTheChannelCannotUseWithoutShowingUserInfo) {
  const std::vector<ErrorCase> cases = {
      {"NotAUri", "not a uri", "`not a uri` is not a valid URI"},
      {"NotAUriWithUserInfo", "http://us er:secret@host:1", "`http://host:1` is not a valid URI"},
      {"OtherScheme", "ftp://host:1", "unsupported scheme `ftp` in `ftp://host:1`: expected http or https"},
      {"SchemeLessUserInfo", "user:secret@host:4317",
       "unsupported scheme `user` in `host:4317`: expected http or https"},
      {"NoHost", "http://user:secret@:4317", "`http://:4317` names no host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto settings = read_otlp_settings(c.configured, lookup_of({}));
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error(), c.error);
  }
}

TEST(OtlpSettingsTest, DefaultsWithoutStandardVariables) {
  const auto settings = read_otlp_settings("", lookup_of({}));
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->connection.headers.size(), 0U);
  EXPECT_FALSE(settings->connection.gzip);
  EXPECT_EQ(settings->connection.timeout, std::chrono::milliseconds(10000));
  EXPECT_EQ(settings->batch, BatchSettings{});
  EXPECT_EQ(settings->resource, (std::vector<ResourceAttribute>{{"service.name", "unknown_service"}}));
}

TEST(OtlpSettingsTest, ReadsHeadersCompressionTimeOutBatchesAndResource) {
  const Variables variables = {
      {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "Authorization=Bearer%20abc, x-tenant = t1 ,=nameless,novalue,bad name=1,"
                                            "grpc-timeout=1S,x-line=a%0Ab"},
      {"OTEL_EXPORTER_OTLP_HEADERS", "x-ignored=1"},
      {"OTEL_EXPORTER_OTLP_COMPRESSION", " GZIP "},
      {"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"},
      {"OTEL_BSP_SCHEDULE_DELAY", "0"},
      {"OTEL_BSP_MAX_QUEUE_SIZE", "100"},
      {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "500"},
      {"OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=test,service.name=from-attributes,team=a%2Cb"},
      {"OTEL_SERVICE_NAME", "quelmo-test"},
  };
  const auto settings = read_otlp_settings("http://c:1", lookup_of(variables));
  ASSERT_TRUE(settings.has_value());
  const std::vector<std::pair<std::string, std::string>> headers = {{"authorization", "Bearer abc"},
                                                                    {"x-tenant", "t1"}};
  EXPECT_EQ(settings->connection.headers, headers);
  EXPECT_TRUE(settings->connection.gzip);
  EXPECT_EQ(settings->connection.timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(settings->batch.schedule_delay, std::chrono::milliseconds(1));
  EXPECT_EQ(settings->batch.max_queue_size, 100U);
  EXPECT_EQ(settings->batch.max_export_batch_size, 100U);
  const std::vector<ResourceAttribute> resource = {
      {"service.name", "quelmo-test"}, {"deployment.environment", "test"}, {"team", "a,b"}};
  EXPECT_EQ(settings->resource, resource);
}

TEST(OtlpSettingsTest, NumbersThatDoNotReadKeepTheirDefaultsAndServiceNameFallsBackToTheAttributes) {
  const Variables variables = {
      {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "soon"},
      {"OTEL_BSP_SCHEDULE_DELAY", "-5"},
      {"OTEL_BSP_MAX_QUEUE_SIZE", "12k"},
      {"OTEL_RESOURCE_ATTRIBUTES", "service.name=from-attributes"},
      {"OTEL_SERVICE_NAME", ""},
  };
  const auto settings = read_otlp_settings("http://c:1", lookup_of(variables));
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->connection.timeout, std::chrono::milliseconds(10000));
  EXPECT_EQ(settings->batch, BatchSettings{});
  EXPECT_EQ(settings->resource, (std::vector<ResourceAttribute>{{"service.name", "from-attributes"}}));
}

TEST(WithoutUserInfoTest, DropsOnlyTheUserInfo) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"http://user:secret@host:4317/v1?x=a@b", "http://host:4317/v1?x=a@b"},
      {"http://host:4317/path@x", "http://host:4317/path@x"},
      {"https://a@b@host", "https://host"},
      {"user:secret@host", "host"},
      {"", ""},
  };
  for (const auto& [endpoint, shown] : cases) {
    SCOPED_TRACE(endpoint);
    EXPECT_EQ(without_user_info(endpoint), shown);
  }
}

}  // namespace
}  // namespace agent_cli::logging
