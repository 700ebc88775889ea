#pragma once

// A runtime started as the start command starts it (RuntimeServer::start, on io_context threads
// of its own, a socket and an approvals ledger in a private directory), whose clock is a manual
// one: the test builds it (changing the configuration and the built server as it needs), starts
// it, connects stand-in extensions, moves the clock once the runtime's waits are asleep, and reads
// what happened from the stand-ins, the telemetry bus and the metrics. Going away shuts the
// runtime down if the test has not, then stops its threads and removes the directory.

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent_async/broadcast.hpp"
#include "agent_async/manual_clock.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_runtime/hitl/approvals_ledger.hpp"
#include "agent_runtime/server/runtime_handle.hpp"
#include "agent_runtime/server/start_steps.hpp"
#include "support/run_task.hpp"
#include "support/sandbox_testing.hpp"
#include "support/server_for_tests.hpp"
#include "support/telemetry_events.hpp"

namespace agent_runtime::test_support {

class ClockedRuntime {
 public:
  static constexpr std::chrono::seconds kBound{60};

  // Changes the built server before it starts (attaches stores, sets the default organisation).
  using Adapt = std::function<server::RuntimeServer(server::RuntimeServer)>;

  // A runtime whose clock stands at `now`, with the test configuration changed by `configure`
  // and the built server by `adapt`, when given.
  explicit ClockedRuntime(agent_proto::time::Timestamp now,
                          const std::function<void(config::RuntimeConfig&)>& configure = {}, const Adapt& adapt = {})
      : directory_(make_directory()),
        ledger_env_(std::string(hitl::kLedgerPathVariable), (directory_ / "ledger.db").string()),
        database_env_(std::string(server::kDatabaseUrlVariable), std::nullopt),
        clock_(std::make_shared<agent_async::ManualClock>(now)) {
    config::RuntimeConfig config = ServerBuilder::base_config();
    config.socket_path = socket_path().string();
    if (configure) configure(config);
    server::RuntimeServer server = builder_.build(std::move(config), clock_);
    if (adapt) server = adapt(std::move(server));
    built_.emplace(std::move(server));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ClockedRuntime() {
    if (handle_) shutdown();
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    // The blocking work the runtime's tasks handed over posts its completion to io_, declared
    // after the builder and so destroyed before its pool: let that work end first.
    drain(*builder_.blocking());
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  ClockedRuntime(const ClockedRuntime&) = delete;
  ClockedRuntime& operator=(const ClockedRuntime&) = delete;

  std::filesystem::path socket_path() const { return directory_ / "quelmo.sock"; }
  agent_async::ManualClock& clock() { return *clock_; }
  // The server: the built one before the start, the running one afterwards, and after the
  // shutdown the one that ran.
  const server::RuntimeServer& server() const {
    if (handle_) return *handle_->server();
    if (kept_server_) return *kept_server_;
    return *built_;
  }
  // The running server, shared; null before the start.
  std::shared_ptr<const server::RuntimeServer> shared_server() const {
    return handle_ ? handle_->server() : kept_server_;
  }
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

  // Waits until exactly `count` coroutines sleep on the clock.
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

 protected:
  // The built server until the start takes it.
  std::optional<server::RuntimeServer>& built() { return built_; }
  // The running runtime's handle, none before the start and after the shutdown.
  std::optional<server::RuntimeHandle>& handle() { return handle_; }

 private:
  static agent_async::Task<bool> finished(agent_async::Task<void> task) {
    co_await std::move(task);
    co_return true;
  }
  static std::filesystem::path make_directory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quelmo-runtime-XXXXXX").string();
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
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

}  // namespace agent_runtime::test_support
