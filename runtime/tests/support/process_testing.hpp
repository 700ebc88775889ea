#pragma once

// Test helpers of the process supervision tests: a fixture with an io_context that runs the
// manager's children and tasks, the log captured while the test runs, launch records of the
// stand-in extension program, and bounded waits for what the children do (their end, their
// output) that run the io_context meanwhile and never sleep a thread.

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_runtime/process/process_manager.hpp"
#include "support/log_capture.hpp"

namespace agent_runtime::test_support {

// The socket path and heartbeat interval every test manager hands to its children.
inline constexpr std::string_view kTestSocketPath = "/tmp/quelmo-process-test.sock";
inline constexpr std::uint64_t kTestHeartbeatCheckMs = 4321;

// A launch record of the stand-in extension program running `steps` (see test_extension.cpp).
inline process::ProcessConfig extension(std::string name, std::vector<std::string> steps) {
  return process::ProcessConfig::create(std::move(name), QUELMO_TEST_EXTENSION).with_args(std::move(steps));
}

class ProcessFixture : public ::testing::Test {
 protected:
  using Events = std::vector<process::ProcessEvent>;

  // A new manager in place of the fixture's, its event receiver taken.
  void use_manager(std::uint64_t shutdown_ms, config::RestartBackoffJitter jitter) {
    manager = process::ProcessManager::new_full(std::string(kTestSocketPath), shutdown_ms, jitter,
                                                kTestHeartbeatCheckMs, blocking);
    events = run(manager.take_event_receiver()).value_or(std::nullopt);
    ASSERT_TRUE(events.has_value());
  }

  void SetUp() override { use_manager(5000, config::RestartBackoffJitter::none); }

  // No child outlives its test.
  void TearDown() override { run(manager.stop_all()); }

  // Runs the io_context until `done` holds; false (a test failure) after the bound.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "the condition did not hold within " << bound.count() << " s";
        return false;
      }
      io.restart();
      io.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Runs `task` to its end on the io_context; its value, none after the bound.
  // (Results and flags are shared with the handlers, which may still run after a time-out.)
  template <class T>
  std::optional<T> run(agent_async::Task<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(
        io, [out, task = std::move(task)]() mutable -> agent_async::Task<void> { out->emplace(co_await std::move(task)); },
        agent_async::LogCompletion{"test task"});
    run_until([&] { return out->has_value(); });
    return std::move(*out);
  }

  bool run(agent_async::Task<void> task) {
    auto done = std::make_shared<bool>(false);
    boost::asio::co_spawn(
        io, [done, task = std::move(task)]() mutable -> agent_async::Task<void> {
          co_await std::move(task);
          *done = true;
        },
        agent_async::LogCompletion{"test task"});
    return run_until([&] { return *done; });
  }

  // The events sent so far and not read yet.
  Events drain() {
    Events out;
    if (!events) return out;
    for (auto event = events->try_recv(); event; event = events->try_recv()) out.push_back(std::move(*event));
    return out;
  }

  // The pid of the last `Started` event among `sent`.
  static std::uint32_t started_pid(const Events& sent) {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (const auto* started = std::get_if<process::ProcessEvent::Started>(&it->value)) {
        if (started->pid) return *started->pid;
      }
    }
    ADD_FAILURE() << "no Started event with a pid";
    return 0;
  }

  // Waits until the child `pid`, not reaped yet, has ended (through a process descriptor of
  // its own; the child stays unreaped for the manager).
  bool wait_for_exit(std::uint32_t pid) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (pidfd < 0) {
      ADD_FAILURE() << "no process " << pid;
      return false;
    }
    boost::asio::posix::stream_descriptor descriptor(io, pidfd);
    auto ended = std::make_shared<bool>(false);
    descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                          [ended](const boost::system::error_code&) { *ended = true; });
    return run_until([&] { return *ended; });
  }

  // Lets `ms` milliseconds pass on the io_context's clock.
  void wait_ms(std::uint64_t ms) {
    boost::asio::steady_timer timer(io, std::chrono::milliseconds(ms));
    auto fired = std::make_shared<bool>(false);
    timer.async_wait([fired](const boost::system::error_code&) { *fired = true; });
    run_until([&] { return *fired; });
  }

  // Whether `text` was logged at `level`.
  bool logged(std::string_view text, agent_log::Level level) const { return line_logged(text, level).has_value(); }

  // The line logged at `level` whose text is `text`, if there is one.
  std::optional<agent_proto::test_support::LogCapture::Line> line_logged(std::string_view text,
                                                                         agent_log::Level level) const {
    for (const auto& line : log.lines()) {
      if (line.text == text && line.level == level) return line;
    }
    return std::nullopt;
  }

  // The messages logged for the output stream `stream` ("stdout" or "stderr") of `name`, the
  // fields taken off, in order.
  std::vector<std::string> output_of(std::string_view name, std::string_view stream) const {
    const std::string suffix = " extension=" + std::string(name) + " stream=" + std::string(stream);
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
      if (line.text.ends_with(suffix)) out.push_back(line.text.substr(0, line.text.size() - suffix.size()));
    }
    return out;
  }

  // Whether a process with this pid exists (a zombie counts).
  static bool process_exists(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

  // Declared first: the manager's children and tasks belong to it, so it outlives them.
  boost::asio::io_context io;
  agent_proto::test_support::LogCapture log;
  // The pool children are started on; joined before the io_context goes, which the completions
  // of its work are posted to.
  std::shared_ptr<agent_async::BlockingPool> blocking = std::make_shared<agent_async::BlockingPool>(1);
  process::ProcessManager manager =
      process::ProcessManager::new_full(std::string(kTestSocketPath), 5000, config::RestartBackoffJitter::none,
                                        kTestHeartbeatCheckMs, blocking);
  std::optional<agent_async::QueueReceiver<process::ProcessEvent>> events;
};

}  // namespace agent_runtime::test_support
