/*
 * Tests the HTTP listener that bind_observability starts for a RuntimeServer: its health,
 * readiness and metrics routes, its answers to other requests, address checks, port errors and
 * shutdown. The fixture runs an io_context on its own thread, kept busy by a work guard. Each bind
 * and shutdown is spawned onto that context and awaited through a future with a 20-second limit.
 * Requests go out through curl or a raw socket client, while the test thread changes server state
 * (readiness, active DAG count, router connections) to see it reflected in the answers.
 */
#include "agent_runtime/observability/observability_binding.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent_runtime/build_info.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/curl.hpp"
#include "support/run_task.hpp"
#include "support/server_for_tests.hpp"

namespace agent_runtime::observability {
namespace {

using test_support::curl;

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;

// A runtime server and an io_context on a thread of its own that serves its listener.
class ObservabilityBindingTest : public ::testing::Test {
 protected:
  // A binding still held is shut down first, while io_ is running and can carry out that shutdown;
  // only then is the work guard released and io_ stopped and joined.
  void TearDown() override {
    if (binding_) shutdown(std::move(*binding_));
    binding_.reset();
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
    // io_ goes before the builder's pool; blocking work still under way posts its completion
    // to io_, so it has to end first.
    test_support::drain(*builder_.blocking());
  }

  // Port 0, the default, asks the system to choose a free port.
  static config::ObservabilityConfig at(std::string host, std::uint16_t port = 0) {
    config::ObservabilityConfig config;
    config.host = std::move(host);
    config.port = port;
    return config;
  }

  std::expected<ObservabilityBinding, ObservabilityBindError> bind(config::ObservabilityConfig config) {
    // The bind coroutine runs on io_'s thread; waiting with kWait makes a hung bind show up as a
    // failed expectation.
    auto bound = test_support::spawn_future(io_, bind_observability(std::move(config), server_));
    EXPECT_EQ(bound.wait_for(kWait), std::future_status::ready);
    return bound.get();
  }

  // Binds loopback port 0 and keeps the binding; the URL of its root.
  std::string serve() {
    auto bound = bind(at("127.0.0.1"));
    EXPECT_TRUE(bound.has_value()) << bound.error().message;
    binding_.emplace(std::move(*bound));
    // local_address reports the port actually bound, so the URL works even though port 0 was
    // requested.
    return "http://" + binding_->local_address().to_string();
  }

  // Whether the binding's shutdown completes within the wait.
  bool shutdown(ObservabilityBinding binding) {
    // The binding is moved into the coroutine so it lives until its shutdown finishes on io_'s
    // thread.
    auto done = asio::co_spawn(
        io_,
        [binding = std::move(binding)]() mutable -> agent_async::Task<void> { co_await binding.shutdown(); },
        asio::use_future);
    return done.wait_for(kWait) == std::future_status::ready;
  }

  test_support::ServerBuilder builder_;
  std::shared_ptr<server::RuntimeServer> server_ = std::make_shared<server::RuntimeServer>(builder_.build());
  asio::io_context io_;
  // Declared before thread_, so the guard exists when io_.run() starts and run() does not return
  // at once for lack of work; TearDown releases it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::jthread thread_{[this] { io_.run(); }};
  std::optional<ObservabilityBinding> binding_;
};

TEST_F(ObservabilityBindingTest, ServesHealthReadinessAndMetricsOverHttp) {
  const std::string root = serve();

  const auto health = curl(root + "/health");
  EXPECT_EQ(health.status, 200u) << health.head;
  EXPECT_NE(health.head.find("Content-Type: application/json"), std::string::npos) << health.head;
  // uptime_secs is expected to read 0 just after binding, and build_sha_short is the first seven
  // characters of the commit.
  EXPECT_EQ(health.body, R"({"active_dags":0,"build_sha_short":")" + std::string(kBuildCommit.substr(0, 7)) +
                             R"(","uptime_secs":0,"version":"0.1.6"})");

  const auto not_ready = curl(root + "/readyz");
  EXPECT_EQ(not_ready.status, 503u);
  EXPECT_NE(not_ready.head.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << not_ready.head;
  EXPECT_EQ(not_ready.body, "not ready\n");
  // Readiness answers 503 with "not ready" until mark_ready is called on the server, and 200
  // afterwards.
  server_->mark_ready();
  const auto ready = curl(root + "/readyz");
  EXPECT_EQ(ready.status, 200u);
  EXPECT_EQ(ready.body, "ready\n");

  router::Router router = server_->router();  // a handle: copies share the table
  router.add_connection("ext-1", std::make_shared<router::ConnectionOutbox>("ext-1", 1024));
  // The metrics body reflects live server state at scrape time: one connection added through the
  // router handle and two active DAGs show up as the gauge values 1 and 2.
  server_->active_dag_count().fetch_add(2);
  const auto metrics = curl(root + "/metrics");
  EXPECT_EQ(metrics.status, 200u);
  EXPECT_NE(metrics.head.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"), std::string::npos)
      << metrics.head;
  EXPECT_NE(metrics.body.find("\nquelmo_active_dags 2\n"), std::string::npos) << metrics.body;
  EXPECT_NE(metrics.body.find("\nquelmo_connected_extensions 1\n"), std::string::npos) << metrics.body;
}

TEST_F(ObservabilityBindingTest, AnswersOtherRequestsWithoutReachingTheRoutes) {
  const std::string root = serve();
  struct Case {
    std::string_view name;
    std::string path;
    std::vector<std::string> options;
    unsigned status;
  };
  // Only the exact paths answered by GET are routed. A trailing slash or unknown path gives 404,
  // POST gives 405 and a 70000-byte body gives 413, each with an empty body.
  const std::vector<Case> cases = {
      {"TrailingSlash", "/metrics/", {}, 404},
      {"UnknownPath", "/status", {}, 404},
      {"Post", "/metrics", {"--request", "POST"}, 405},
      {"BodyOverTheLimit", "/metrics", {"--data-binary", std::string(70000, 'x')}, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = curl(root + c.path, c.options);
    EXPECT_EQ(answer.status, c.status) << answer.head;
    EXPECT_EQ(answer.body, "");
  }
  // The listener goes on serving.
  EXPECT_EQ(curl(root + "/health").status, 200u);
}

TEST_F(ObservabilityBindingTest, PromtoolAcceptsTheScrape) {
  if (std::string_view(QUELMO_PROMTOOL_PATH).empty()) GTEST_SKIP() << "promtool not found; run scripts/install-deps";
  const std::string root = serve();
  const auto checked = test_support::run_program(
      {"/bin/sh", "-c",
       "curl --silent --max-time 10 " + root + "/metrics | " + std::string(QUELMO_PROMTOOL_PATH) + " check metrics"});
  EXPECT_EQ(checked.status, 0) << checked.output;
  EXPECT_EQ(checked.output, "");
}

TEST_F(ObservabilityBindingTest, PortZeroBindsAPortTheSystemChoseAndLogsIt) {
  agent_proto::test_support::LogCapture logs;
  const std::string root = serve();
  const std::uint16_t port = binding_->local_address().port;
  EXPECT_NE(port, 0);
  EXPECT_EQ(binding_->local_address().ip, "127.0.0.1");
  EXPECT_EQ(curl(root + "/health").status, 200u);
  bool logged = false;
  // The listening line is expected at info level under the observability target, carrying the
  // address with the port the system chose.
  for (const auto& line : logs.lines()) {
    if (line.level == agent_log::Level::info && line.target == "agent_runtime::observability" &&
        line.text == "observability server listening addr=127.0.0.1:" + std::to_string(port)) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(ObservabilityBindingTest, RefusesAddressesThatAreNotLiteral) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string_view message;
  };
  // Hosts must be literal IP addresses. A host name, a bare IPv6 address (which needs brackets
  // before ":port"), an empty host and trailing whitespace all fail as invalid_address, with a
  // message quoting the joined host:port.
  const std::vector<Case> cases = {
      {"localhost", 9090,
       "invalid observability host:port 'localhost:9090' (host='localhost', port=9090): invalid socket address syntax"},
      {"::1", 9090, "invalid observability host:port '::1:9090' (host='::1', port=9090): invalid socket address syntax"},
      {"", 9090, "invalid observability host:port ':9090' (host='', port=9090): invalid socket address syntax"},
      {"127.0.0.1 ", 80,
       "invalid observability host:port '127.0.0.1 :80' (host='127.0.0.1 ', port=80): invalid socket address syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto bound = bind(at(c.host, c.port));
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error().kind, ObservabilityBindError::Kind::invalid_address);
    EXPECT_EQ(bound.error().message, c.message);
  }
}

TEST_F(ObservabilityBindingTest, BindsTheBracketedIpv6Loopback) {
  auto bound = bind(at("[::1]"));
  // The test is skipped only when the machine has no IPv6 loopback, and any other bind error fails
  // it; the reported ip carries no brackets.
  if (!bound && bound.error().code == std::errc::address_not_available) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(bound.has_value()) << bound.error().message;
  binding_.emplace(std::move(*bound));
  EXPECT_EQ(binding_->local_address().ip, "::1");
  EXPECT_EQ(curl("http://" + binding_->local_address().to_string() + "/readyz").body, "not ready\n");
}

TEST_F(ObservabilityBindingTest, ATakenPortFailsTheBind) {
  serve();
  // Binding the port the first binding already holds fails with kind io, the address_in_use code
  // and the system's text for it.
  const auto second = bind(at("127.0.0.1", binding_->local_address().port));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, ObservabilityBindError::Kind::io);
  EXPECT_EQ(second.error().code, std::errc::address_in_use);
  EXPECT_EQ(second.error().message, "Address already in use");
}

TEST_F(ObservabilityBindingTest, ADroppedBindingStopsServing) {
  const std::string root = serve();
  EXPECT_EQ(curl(root + "/health").status, 200u);
  // Dropping the binding without a shutdown also stops the listener: curl then gets no answer,
  // seen as status 0 and a non-zero exit.
  binding_.reset();
  const auto after = curl(root + "/health");
  EXPECT_EQ(after.status, 0u);
  EXPECT_NE(after.exit_status, 0);
}

TEST_F(ObservabilityBindingTest, ShutdownDoesNotWaitForAnIdleKeptConnection) {
  serve();
  // A raw HTTP/1.1 client keeps its connection open and idle after one answer; shutdown must close
  // it rather than wait for the client, which then sees end of stream.
  test_support::Client client(binding_->local_address().port);
  client.send("GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.read_answer().body, "not ready\n");

  // Moving the binding out and resetting the optional keeps TearDown from shutting it down a
  // second time.
  ObservabilityBinding binding = std::move(*binding_);
  binding_.reset();
  EXPECT_TRUE(shutdown(std::move(binding)));
  EXPECT_TRUE(client.at_end());
}

TEST_F(ObservabilityBindingTest, ASecondShutdownReturnsAtOnce) {
  const std::string root = serve();
  ObservabilityBinding binding = std::move(*binding_);
  binding_.reset();
  // Both shutdowns run in one coroutine, so the future becomes ready only if the second one also
  // completes, and the listener stays closed afterwards.
  auto done = asio::co_spawn(
      io_,
      [binding = std::move(binding)]() mutable -> agent_async::Task<void> {
        co_await binding.shutdown();
        co_await binding.shutdown();
      },
      asio::use_future);
  EXPECT_EQ(done.wait_for(kWait), std::future_status::ready);
  EXPECT_NE(curl(root + "/health").exit_status, 0);
}

}  // namespace
}  // namespace agent_runtime::observability
