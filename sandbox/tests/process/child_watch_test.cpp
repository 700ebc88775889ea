/*
 * Tests ChildWatch against real `sh` children: watching a child's pidfd, awaiting its end, reaping
 * it by blocking or non-blocking calls, and what dropping the watch does to a running child. Each
 * coroutine calls `watch()` with the pidfd, awaits `ended()`, then reaps; `reap` and `try_reap`
 * give the wait status, which `exit_code_of` turns into a code or none for a signal. `run_to_end`
 * drives each coroutine on a fresh `io_context` under a time bound.
 */
#include "agent_sandbox/process/child_watch.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "agent_sandbox/process/child_launch.hpp"
#include "support/sandbox_testing.hpp"

namespace agent_sandbox::process {
namespace {

namespace asio = boost::asio;
using test_support::marked_processes_left;
using test_support::process_marker;
using test_support::run_to_end;

// No environment or directory is set, and a failed launch becomes nullopt, dropping its errno.
std::optional<LaunchedChild> launch_shell(std::string script) {
  LaunchCommand command;
  command.program = "/usr/bin/sh";
  command.args = {"-c", std::move(script)};
  auto child = launch_child(command);
  if (!child) return std::nullopt;
  return std::move(*child);
}

// Watches the child to its end and reaps it: its wait status, or the error met on the way.
agent_async::Task<std::expected<int, std::string>> wait_and_reap(LaunchedChild launched) {
  auto executor = co_await asio::this_coro::executor;
  // With `kill_group`, a return on any error below drops the watch, which kills the child's group
  // rather than leaving it running.
  ChildWatch watch(executor, launched.pid, OnDrop::kill_group);
  const std::error_code watched = watch.watch(std::move(launched.pidfd));
  // A nonzero code means the pidfd could not be watched; its message becomes the error.
  if (watched) co_return std::unexpected(watched.message());
  const std::error_code ended = co_await watch.ended();
  if (ended) co_return std::unexpected(ended.message());
  auto status = watch.reap();
  if (!status) co_return std::unexpected(std::system_category().message(status.error()));
  // After a successful reap the watch must also report itself reaped.
  if (!watch.reaped()) co_return std::unexpected("not marked reaped");
  co_return *status;
}

TEST(ChildWatchTest, TheEndGivesTheExitCodeOrNoneForASignal) {
  struct Case {
    std::string_view name;
    std::string script;
    std::optional<std::int32_t> exit_code;
  };
  const std::vector<Case> cases = {
      {"Success", "exit 0", 0},
      {"Failure", "exit 7", 7},
      {"HighestCode", "exit 255", 255},
      {"Killed", "kill -KILL $$", std::nullopt},
      {"Terminated", "kill -TERM $$", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto launched = launch_shell(c.script);
    ASSERT_TRUE(launched.has_value());
    auto status = run_to_end(wait_and_reap(std::move(*launched)));
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(status->has_value()) << status->error();
    // `exit_code_of` gives 0 to 255 for a normal exit and none when a signal ended the child, as
    // in the KILL and TERM cases.
    EXPECT_EQ(exit_code_of(**status), c.exit_code);
  }
}

TEST(ChildWatchTest, TryReapReportsARunningChildThenItsStatusAgainAndAgain) {
  auto launched = launch_shell("read line; exit 5");
  ASSERT_TRUE(launched.has_value());
  auto outcome = run_to_end([](LaunchedChild launched) -> agent_async::Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto executor = co_await asio::this_coro::executor;
    ChildWatch watch(executor, launched.pid, OnDrop::kill_group);
    if (watch.watch(std::move(launched.pidfd))) co_return seen;
    // The child is blocked in `read` here, so `try_reap` succeeds with an empty optional, meaning
    // still running.
    auto running = watch.try_reap();
    seen.push_back(running && !running->has_value() ? "running" : "wrong");
    // Closing stdin makes `read` fail, and the script then exits with 5.
    launched.input.reset();
    const std::error_code ended = co_await watch.ended();
    seen.push_back(ended ? ended.message() : "ended");
    auto status = watch.try_reap();
    seen.push_back(status && status->has_value() ? "code " + std::to_string(*exit_code_of(**status)) : "wrong");
    // Once the status is collected, later `try_reap` and `reap` calls give the same status 5 again
    // rather than failing.
    auto again = watch.try_reap();
    seen.push_back(again && again->has_value() ? "again " + std::to_string(*exit_code_of(**again)) : "wrong");
    auto reaped = watch.reap();
    seen.push_back(reaped ? "reap " + std::to_string(*exit_code_of(*reaped)) : "wrong");
    watch.signal(SIGKILL);
    co_return seen;
  }(std::move(*launched)));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, (std::vector<std::string>{"running", "ended", "code 5", "again 5", "reap 5"}));
}

TEST(ChildWatchTest, DroppingAWatchKillsTheGroupOrLeavesTheChildRunning) {
  struct Case {
    std::string_view name;
    OnDrop on_drop;
    bool left_running;
  };
  const std::vector<Case> cases = {{"KillGroup", OnDrop::kill_group, false},
                                   {"LeaveRunning", OnDrop::leave_running, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own marker, so counting leftovers in one case cannot see the other case's
    // sleep.
    const std::string marker = process_marker(static_cast<int>(c.on_drop));
    // sleep carries the marker as its argument, which is how the process is found in /proc.
    auto launched = launch_shell("exec sleep " + marker);
    ASSERT_TRUE(launched.has_value());
    {
      asio::io_context io;
      ChildWatch watch(io.get_executor(), launched->pid, c.on_drop);
      // The watch and its `io_context` go at the end of this block without `ended()` ever being
      // awaited, so only OnDrop decides the child's fate.
      ASSERT_FALSE(watch.watch(std::move(launched->pidfd)));
    }
    if (c.left_running) {
      // With `leave_running` the child must still exist; the test then kills and reaps it itself.
      EXPECT_EQ(::kill(launched->pid, 0), 0);
      ::kill(launched->pid, SIGKILL);
      int status = 0;
      ::waitpid(launched->pid, &status, 0);
    }
    // Either way no marked process may remain, whether the drop or the test killed it.
    EXPECT_EQ(marked_processes_left(marker), 0);
  }
}

}  // namespace
}  // namespace agent_sandbox::process
