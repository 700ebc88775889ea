#include "backend/child_process.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/sandbox_testing.hpp"

namespace agent_sandbox::backend {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::marked_processes_left;
using test_support::process_marker;
using test_support::run_to_end;
using test_support::TempDir;
using Outcome = std::expected<ChildOutput, ChildFailure>;

ChildCommand shell(std::string script) {
  ChildCommand command;
  command.program = "/usr/bin/sh";
  command.args = {"-c", std::move(script)};
  return command;
}

Outcome run_command(ChildCommand command) {
  auto outcome = run_to_end(run_child(std::move(command)));
  if (!outcome) return std::unexpected(ChildFailure{ChildFailureKind::collect, "did not finish"});
  return std::move(*outcome);
}

TEST(ChildProcessTest, CollectsBothStreamsAndTheExitStatus) {
  struct Case {
    std::string_view name;
    std::string script;
    std::string input;
    std::string out;
    std::string err;
    std::optional<std::int32_t> exit_code;
  };
  const std::vector<Case> cases = {
      {"BothStreamsAndStatus", "printf out; printf err >&2; exit 3", "", "out", "err", 3},
      {"Success", "true", "", "", "", 0},
      {"HighestStatus", "exit 255", "", "", "", 255},
      {"InputEchoed", "cat", "hello\nworld", "hello\nworld", "", 0},
      {"EmptyInputIsEndOfInputAtOnce", "cat; echo done", "", "done\n", "", 0},
      {"SignalLeavesNoStatus", "printf partial; kill -9 $$", "", "partial", "", std::nullopt},
      {"TermSignal", "kill -TERM $$", "", "", "", std::nullopt},
      {"UnreadInputIgnored", "exit 0", std::string(1 << 20, 'x'), "", "", 0},
      {"OwnProcessGroup", "test \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" && echo leader", "", "leader\n", "", 0},
      {"BigOutput", "head -c 3000000 /dev/zero", "", std::string(3000000, '\0'), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildCommand command = shell(c.script);
    command.input = c.input;
    const Outcome outcome = run_command(std::move(command));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().reason;
    EXPECT_EQ(outcome->stdout_bytes, c.out);
    EXPECT_EQ(outcome->stderr_bytes, c.err);
    EXPECT_EQ(outcome->exit_code, c.exit_code);
    EXPECT_FALSE(outcome->stdout_truncated);
  }
}

TEST(ChildProcessTest, PassesExactlyTheGivenEnvironmentAndDirectory) {
  const TempDir dir;
  ChildCommand command;
  command.program = "/usr/bin/env";
  command.environment = {"A=1", "B=two words"};
  command.cwd = dir.path().string();
  const Outcome env = run_command(command);
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->stdout_bytes, "A=1\nB=two words\n");

  command.program = "/usr/bin/pwd";
  const Outcome pwd = run_command(command);
  ASSERT_TRUE(pwd.has_value());
  EXPECT_EQ(pwd->stdout_bytes, dir.path().string() + "\n");
}

TEST(ChildProcessTest, CapsEachStreamAndSaysSo) {
  ChildCommand command = shell("head -c 100 /dev/zero; printf small >&2");
  command.capture_limit = 10;
  const Outcome outcome = run_command(std::move(command));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stdout_bytes, std::string(10, '\0'));
  EXPECT_TRUE(outcome->stdout_truncated);
  EXPECT_EQ(outcome->stderr_bytes, "small");
  EXPECT_FALSE(outcome->stderr_truncated);
  EXPECT_EQ(outcome->exit_code, 0);
}

TEST(ChildProcessTest, ReportsAProgramThatCannotStart) {
  ChildCommand command;
  command.program = "/nonexistent/program";
  const Outcome missing = run_command(command);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ChildFailureKind::start);
  EXPECT_EQ(missing.error().reason, "No such file or directory");

  command = shell("true");
  command.cwd = "/nonexistent/directory";
  const Outcome no_dir = run_command(command);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().kind, ChildFailureKind::start);
}

TEST(ChildProcessTest, DeadlineKillsTheWholeGroup) {
  const std::string marker = process_marker();
  ChildCommand command = shell("sleep " + marker + " & sleep " + marker + "; echo never");
  command.limit = 300ms;
  const Outcome outcome = run_command(std::move(command));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, ChildFailureKind::timeout);
  EXPECT_EQ(marked_processes_left(marker), 0);
}

TEST(ChildProcessTest, DeadlineCoversAChildThatNeverReadsItsInput) {
  const std::string marker = process_marker();
  ChildCommand command = shell("sleep " + marker);
  command.input = std::string(8 << 20, 'x');
  command.limit = 300ms;
  const Outcome outcome = run_command(std::move(command));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, ChildFailureKind::timeout);
  EXPECT_EQ(marked_processes_left(marker), 0);
}

TEST(ChildProcessTest, LimitBeyondTheClockMeansNoLimit) {
  ChildCommand command = shell("echo fine");
  command.limit = std::chrono::nanoseconds::max();
  const Outcome outcome = run_command(std::move(command));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stdout_bytes, "fine\n");
}

agent_async::Task<bool> abandon_after(ChildCommand command, std::chrono::milliseconds wait) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto first = co_await (run_child(std::move(command)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return first.index() == 1;
}

TEST(ChildProcessTest, CancelledRunKillsItsProcesses) {
  const std::string marker = process_marker();
  ChildCommand command = shell("sleep " + marker + " & sleep " + marker);
  const auto abandoned = run_to_end(abandon_after(std::move(command), 300ms));
  ASSERT_TRUE(abandoned.has_value());
  EXPECT_TRUE(*abandoned);
  EXPECT_EQ(marked_processes_left(marker), 0);
}

TEST(ChildProcessTest, WholeSecondsDropTheFraction) {
  EXPECT_EQ(whole_seconds(1500ms), 1);
  EXPECT_EQ(whole_seconds(999ms), 0);
  EXPECT_EQ(whole_seconds(60s), 60);
  EXPECT_EQ(whole_seconds(-5s), 0);
}

}  // namespace
}  // namespace agent_sandbox::backend
