/*
 * Checks the runtime server's health, readiness and metrics answers, and the HTTP route table that
 * serves them. The fixture builds one server from the base test config on a manual clock set to
 * zero, so uptime moves only when a test advances it. Health and readiness read the server
 * directly, while metrics reads through an ObservabilityState that pairs the server with its
 * metrics registry.
 */
#include "agent_runtime/observability/observability_routes.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "agent_async/manual_clock.hpp"
#include "agent_runtime/build_info.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "support/run_task.hpp"
#include "support/server_for_tests.hpp"

namespace agent_runtime::observability {
namespace {

using namespace std::chrono_literals;

// The sample lines of `family` without labels in a rendering.
std::string sample_of(const std::string& text, const std::string& family) {
  // Matches only a line that starts with the family name and a space, so HELP and TYPE lines
  // (starting with '#') and labelled samples (name then '{') are skipped. Gives that line without
  // its newline, or an empty string when there is none.
  const auto at = text.find("\n" + family + " ");
  if (at == std::string::npos) return "";
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

class ObservabilityRoutesTest : public ::testing::Test {
 protected:
  test_support::ServerBuilder builder_;
  std::shared_ptr<agent_async::ManualClock> clock_ =
      std::make_shared<agent_async::ManualClock>(agent_async::WallTime{}, agent_async::MonotonicTime{});
  // Declared after builder_ and clock_ because its initializer uses both, and members are
  // initialized in declaration order.
  std::shared_ptr<server::RuntimeServer> server_ =
      std::make_shared<server::RuntimeServer>(builder_.build(test_support::ServerBuilder::base_config(), clock_));
};

TEST_F(ObservabilityRoutesTest, HealthGivesRunsBuildUptimeAndVersionCompactly) {
  const std::string sha(kBuildCommit.substr(0, 7));
  ASSERT_EQ(sha.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(sha.size(), 7u);

  // Before mark_started the uptime reads 0, and the body keeps its keys in alphabetical order with
  // no spaces.
  auto before = health_answer(*server_);
  EXPECT_EQ(before.status, 200u);
  EXPECT_EQ(before.content_type, "application/json");
  EXPECT_EQ(before.body, R"({"active_dags":0,"build_sha_short":")" + sha + R"(","uptime_secs":0,"version":"0.1.6"})");

  server_->mark_started();
  // 61500 ms of uptime is reported as 61: the half second is dropped, not rounded.
  clock_->advance(61500ms);
  server_->active_dag_count().fetch_add(3);
  EXPECT_EQ(health_answer(*server_).body,
            R"({"active_dags":3,"build_sha_short":")" + sha + R"(","uptime_secs":61,"version":"0.1.6"})");
}

TEST_F(ObservabilityRoutesTest, ReadinessTurnsOnceTheServerIsMarkedReady) {
  const auto before = readiness_answer(*server_);
  EXPECT_EQ(before.status, 503u);
  EXPECT_EQ(before.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(before.body, "not ready\n");
  server_->mark_ready();
  const auto after = readiness_answer(*server_);
  EXPECT_EQ(after.status, 200u);
  EXPECT_EQ(after.body, "ready\n");
}

TEST_F(ObservabilityRoutesTest, MetricsSetBothGaugesFromTheServerAtEveryScrape) {
  const ObservabilityState state{server_, server_->metrics()};
  router::Router router = server_->router();  // a handle: copies share the table
  router.add_connection("ext-1", std::make_shared<router::ConnectionOutbox>("ext-1", 1024));
  server_->active_dag_count().fetch_add(2);

  // A second scrape still reads 2 and 1, so each scrape sets the gauges from the server instead of
  // adding to them.
  for (int scrape = 0; scrape < 2; ++scrape) {
    SCOPED_TRACE(scrape);
    const auto answer = metrics_answer(state);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.content_type, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(sample_of(answer.body, "quelmo_active_dags"), "quelmo_active_dags 2");
    EXPECT_EQ(sample_of(answer.body, "quelmo_connected_extensions"), "quelmo_connected_extensions 1");
  }
  // Once the count falls back and the connection is removed, the next scrape reads 0 for both, so
  // the gauges also follow the server down.
  server_->active_dag_count().fetch_sub(2);
  router.remove_connection("ext-1");
  const auto answer = metrics_answer(state);
  EXPECT_EQ(sample_of(answer.body, "quelmo_active_dags"), "quelmo_active_dags 0");
  EXPECT_EQ(sample_of(answer.body, "quelmo_connected_extensions"), "quelmo_connected_extensions 0");
}

TEST_F(ObservabilityRoutesTest, TheRouterServesOnlyTheThreeGetRoutes) {
  server_->mark_ready();
  const http::HttpRoutes routes = build_router(server_);
  struct Case {
    std::string method;
    std::string target;
    unsigned status;
  };
  // Paths match exactly. A query string is ignored, a trailing slash or an unknown path gives 404,
  // and a known path with another method gives 405, HEAD included.
  const std::vector<Case> cases = {
      {"GET", "/health", 200}, {"GET", "/readyz", 200},   {"GET", "/metrics", 200},  {"GET", "/metrics?x=1", 200},
      {"GET", "/metrics/", 404}, {"GET", "/", 404},       {"POST", "/metrics", 405}, {"HEAD", "/health", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto answer = test_support::run_task(routes.dispatch(http::HttpRequest{c.method, c.target, ""}));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
  }
}

}  // namespace
}  // namespace agent_runtime::observability
