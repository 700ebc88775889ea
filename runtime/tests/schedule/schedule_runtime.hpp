#pragma once

// A runtime started as the start command starts it (RuntimeServer::start, on io_context threads
// of its own, a socket and an approvals ledger in a private directory), whose schedules run on a
// manual clock: the test stores schedules, starts it, connects stand-in extensions, moves the
// clock once the schedule tasks are asleep, and reads what the fires did from the stand-ins,
// the telemetry bus, the metrics and the store. Going away shuts the runtime down if the test has
// not, then stops its threads and removes the directory.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent_async/broadcast.hpp"
#include "agent_async/manual_clock.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_runtime/hitl/approvals_ledger.hpp"
#include "agent_runtime/schedule/schedule_driver.hpp"
#include "agent_runtime/server/runtime_handle.hpp"
#include "agent_runtime/server/start_steps.hpp"
#include "support/response_checks.hpp"
#include "support/run_task.hpp"
#include "support/sandbox_testing.hpp"
#include "support/server_for_tests.hpp"
#include "support/telemetry_events.hpp"
#include "support/workflow_declarations.hpp"

namespace agent_runtime::test_support {

using agent_proto::time::Timestamp;

// A schedule's behaviour: `cron_expr` over `target`, or over `workers` when no target is given.
inline schedule::ScheduleSpec schedule_spec(std::string cron_expr, std::optional<std::string> target,
                                            std::vector<std::string> workers = {},
                                            agent_proto::Json input = agent_proto::Json::object()) {
  schedule::ScheduleSpec spec;
  spec.cron_expr = std::move(cron_expr);
  spec.target = std::move(target);
  spec.worker_list = std::move(workers);
  spec.input = std::move(input);
  return spec;
}

// Capabilities with `workers` (names, each taking 8 calls at once) that subscribe to every
// "schedule" event.
inline agent_proto::Json schedule_listener(const std::vector<std::string>& workers) {
  agent_proto::Json declared = agent_proto::Json::array();
  for (const auto& name : workers) declared.push_back(worker_json(name, agent_proto::Json{{"concurrency", 8}}));
  agent_proto::Json capabilities = capabilities_json(std::move(declared));
  capabilities["events_subscribe"] = agent_proto::Json::array({"schedule.*"});
  return capabilities;
}

class ScheduleRuntime {
 public:
  static constexpr std::chrono::seconds kBound{60};

  // Changes the built server before it starts (an API-key store, another component).
  using Arrange = std::function<server::RuntimeServer(server::RuntimeServer)>;

  // A runtime whose clock stands at `now`, with the test configuration changed by `configure`,
  // when given `store` as its schedule store, and the server changed by `arrange`.
  explicit ScheduleRuntime(Timestamp now, const std::function<void(config::RuntimeConfig&)>& configure = {},
                           std::shared_ptr<schedule::ScheduleStore> store = nullptr, const Arrange& arrange = {})
      : directory_(make_directory()),
        ledger_env_(std::string(hitl::kLedgerPathVariable), (directory_ / "ledger.db").string()),
        database_env_(std::string(server::kDatabaseUrlVariable), std::nullopt),
        clock_(std::make_shared<agent_async::ManualClock>(now)) {
    config::RuntimeConfig config = ServerBuilder::base_config();
    config.socket_path = socket_path().string();
    if (configure) configure(config);
    server::RuntimeServer server = builder_.build(std::move(config), clock_).with_default_org_id("single-tenant");
    if (store) server = std::move(server).with_schedule_store(std::move(store));
    if (arrange) server = arrange(std::move(server));
    built_.emplace(std::move(server));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ScheduleRuntime() {
    if (handle_) shutdown();
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  ScheduleRuntime(const ScheduleRuntime&) = delete;
  ScheduleRuntime& operator=(const ScheduleRuntime&) = delete;

  std::filesystem::path socket_path() const { return directory_ / "quelmo.sock"; }
  agent_async::ManualClock& clock() { return *clock_; }
  // The server: the built one before the start, the running one afterwards, and after the
  // shutdown the one that ran.
  const server::RuntimeServer& server() const {
    if (handle_) return *handle_->server();
    if (kept_server_) return *kept_server_;
    return *built_;
  }
  // The shared server of the started runtime.
  std::shared_ptr<const server::RuntimeServer> server_handle() const { return handle_ ? handle_->server() : nullptr; }
  const schedule::ScheduleDriverHandle& driver() const { return server().schedule_driver(); }
  // The port of the webhook listener of the started runtime; 0 when it has none.
  std::uint16_t webhook_port() const {
    if (!handle_) return 0;
    const auto address = handle_->webhook_addr();
    return address ? address->port : 0;
  }
  // The port of the WebSocket listener of the started runtime; 0 when it has none.
  std::uint16_t ws_port() const { return handle_ && handle_->ws_addr() ? handle_->ws_addr()->port : 0; }
  const observability::TelemetryBus& telemetry() const { return server().telemetry(); }
  const observability::MetricsHandle& metrics() const { return server().metrics(); }

  // Runs `task` on the runtime's threads; none (with a test failure) when it has not ended in time.
  template <class T>
  std::optional<T> run(agent_async::Task<T> task) {
    auto future = spawn_future(io_, std::move(task));
    if (future.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << "the task did not finish in time";
      return std::nullopt;
    }
    return future.get();
  }
  bool run_void(agent_async::Task<void> task) { return run(finished(std::move(task))).has_value(); }

  // Stores a schedule under (`tenant`, `name`) on the runtime's clock, fired last at
  // `last_fired` when given; the stored entry.
  schedule::ScheduleEntry store_schedule(std::string tenant, std::string name, schedule::ScheduleSpec spec,
                                         std::optional<Timestamp> last_fired = std::nullopt,
                                         schedule::ScheduleSource source = schedule::ScheduleSource::dynamic) {
    const std::shared_ptr<schedule::ScheduleStore> store = driver().store();
    auto created = run(store->create(tenant, name, source, std::move(spec), std::nullopt, std::nullopt));
    EXPECT_TRUE(created && created->has_value()) << "schedule " << name << " not stored";
    if (!created || !created->has_value()) return {};
    if (last_fired) {
      run_void(store->touch_last_fired(tenant, name, *last_fired));
      (*created)->last_fired_at = last_fired;
    }
    return std::move(**created);
  }
  // The stored schedule, read now.
  std::optional<schedule::ScheduleEntry> stored(std::string tenant, std::string name) {
    auto entry = run(driver().store()->get(std::move(tenant), std::move(name)));
    return entry ? std::move(*entry) : std::nullopt;
  }

  // Starts the runtime; false (with a test failure) when it did not start.
  bool start() {
    auto started = run(std::move(*built_).start());
    built_.reset();
    if (!started) return false;
    EXPECT_TRUE(started->has_value()) << started->error().text();
    if (!started->has_value()) return false;
    handle_.emplace(std::move(**started));
    return true;
  }
  // Starts the runtime with `listeners` as its listener step, which must fail; the start's error,
  // or none (with a test failure) when it started.
  std::optional<agent_proto::FrameworkError> start_failing(server::RuntimeServer::StartStep listeners) {
    kept_driver_.emplace(built_->schedule_driver());
    auto started = run(server::RuntimeServer::start_with(std::move(*built_), std::move(listeners)));
    built_.reset();
    if (!started) return std::nullopt;
    EXPECT_FALSE(started->has_value());
    if (started->has_value()) {
      handle_.emplace(std::move(**started));
      return std::nullopt;
    }
    return started->error();
  }
  // The driver of a runtime whose start failed.
  const schedule::ScheduleDriverHandle& failed_driver() const { return *kept_driver_; }

  // RuntimeHandle::shutdown.
  void shutdown() {
    std::optional<server::RuntimeHandle> handle = std::move(handle_);
    handle_.reset();
    kept_server_ = handle->server();
    run_void(std::move(*handle).shutdown());
  }

  // RuntimeHandle::shutdown begun on the runtime's threads and not waited for: the future becomes
  // ready (true) when the shutdown has ended.
  std::future<bool> begin_shutdown() {
    std::optional<server::RuntimeHandle> handle = std::move(handle_);
    handle_.reset();
    kept_server_ = handle->server();
    return spawn_future(io_, finished(std::move(*handle).shutdown()));
  }

  // Waits until exactly `count` schedule tasks sleep on the clock.
  [[nodiscard]] bool sleeping(std::size_t count) { return clock_->wait_for_waiters(count, kBound); }

  // The next `count` telemetry events of `type` that `events` receives, waited for on the runtime.
  std::vector<agent_proto::EventMsg> telemetry_events(
      agent_async::BroadcastReceiver<observability::TimestampedEvent>& events, std::string type, std::size_t count) {
    std::vector<agent_proto::EventMsg> found;
    for (std::size_t i = 0; i < count; ++i) {
      auto event = run(next_event(events, type));
      if (!event || !*event) break;
      found.push_back((*event)->event);
    }
    EXPECT_EQ(found.size(), count) << "telemetry events " << type;
    return found;
  }

 private:
  static agent_async::Task<bool> finished(agent_async::Task<void> task) {
    co_await std::move(task);
    co_return true;
  }
  static std::filesystem::path make_directory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quelmo-schedules-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary directory");
    return pattern;
  }

  std::filesystem::path directory_;
  // Set before any thread starts and put back after every thread has ended.
  agent_sandbox::test_support::ScopedEnv ledger_env_;
  agent_sandbox::test_support::ScopedEnv database_env_;
  std::shared_ptr<agent_async::ManualClock> clock_;
  ServerBuilder builder_;
  std::optional<server::RuntimeServer> built_;
  std::optional<server::RuntimeHandle> handle_;
  std::shared_ptr<const server::RuntimeServer> kept_server_;
  std::optional<schedule::ScheduleDriverHandle> kept_driver_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

// The tenant of the schedules these tests store: the single-tenant mode's.
inline constexpr std::string_view kScheduleTenant = "default";

}  // namespace agent_runtime::test_support
