#include "agent_sandbox/process/child_launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "support/sandbox_testing.hpp"

namespace agent_sandbox::process {
namespace {

using test_support::TempDir;

LaunchCommand shell(std::string script) {
  LaunchCommand command;
  command.program = "sh";
  command.args = {"-c", std::move(script)};
  command.environment = {"PATH=/usr/bin:/bin"};
  return command;
}

// Everything left in `fd` up to its end, read blocking.
std::string read_all(const OwnedFd& fd) {
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n > 0) {
      bytes.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return bytes;
    }
  }
}

// Reaps the child; its exit code, none when a signal ended it.
std::optional<int> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

TEST(ChildLaunchTest, RunsTheProgramWithItsArgumentsEnvironmentAndDirectory) {
  TempDir dir;
  LaunchCommand command = shell("printf '%s|%s|%s' \"$1\" \"$GREETING\" \"$(pwd)\"; printf err >&2; exit 4");
  command.args.push_back("name");
  command.args.push_back("first argument");
  command.environment.push_back("GREETING=hello world");
  command.cwd = dir.path().string();
  auto child = launch_child(command);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_TRUE(child->pidfd.valid());
  EXPECT_TRUE(child->input.valid());
  child->input.reset();
  EXPECT_EQ(read_all(child->output), "first argument|hello world|" + dir.path().string());
  EXPECT_EQ(read_all(child->error), "err");
  EXPECT_EQ(reap(child->pid), 4);
}

TEST(ChildLaunchTest, ReportsTheErrorNumberOfAFailedStart) {
  struct Case {
    std::string_view name;
    LaunchCommand command;
    int error;
  };
  LaunchCommand missing_program = shell("true");
  missing_program.program = "/nonexistent/program";
  LaunchCommand missing_on_path = shell("true");
  missing_on_path.program = "no-such-program-anywhere";
  LaunchCommand missing_directory = shell("true");
  missing_directory.cwd = "/nonexistent/directory";
  const std::vector<Case> cases = {
      {"MissingProgram", missing_program, ENOENT},
      {"MissingOnThePath", missing_on_path, ENOENT},
      {"MissingDirectory", missing_directory, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = launch_child(c.command);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), c.error);
  }
}

TEST(ChildLaunchTest, AnInheritedInputIsTheServersOwn) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  OwnedFd read_end(fds[0]);
  OwnedFd write_end(fds[1]);
  OwnedFd saved_input(::dup(STDIN_FILENO));
  ASSERT_TRUE(saved_input.valid());
  ASSERT_EQ(::dup2(read_end.get(), STDIN_FILENO), STDIN_FILENO);
  LaunchCommand command = shell("read line; printf 'got %s' \"$line\"");
  command.input = ChildInput::inherit;
  auto child = launch_child(command);
  ::dup2(saved_input.get(), STDIN_FILENO);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_FALSE(child->input.valid());
  ASSERT_EQ(::write(write_end.get(), "typed\n", 6), 6);
  EXPECT_EQ(read_all(child->output), "got typed");
  EXPECT_EQ(reap(child->pid), 0);
}

TEST(ChildLaunchTest, TheChildGetsNoOtherDescriptorOfTheServer) {
  // Opened without close-on-exec: only the launch keeps it from the child.
  OwnedFd open_file(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(open_file.valid());
  const std::string fd = std::to_string(open_file.get());
  auto child = launch_child(shell("if [ -e /proc/self/fd/" + fd + " ]; then echo leaked; else echo closed; fi"));
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(read_all(child->output), "closed\n");
  EXPECT_EQ(reap(child->pid), 0);
}

TEST(ChildLaunchTest, TheGroupIsTheChildsOwnOrTheServers) {
  struct Case {
    std::string_view name;
    ChildGroup group;
    bool own;
  };
  const std::vector<Case> cases = {{"Own", ChildGroup::own, true}, {"Server", ChildGroup::server, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchCommand command = shell("read line");
    command.group = c.group;
    auto child = launch_child(command);
    ASSERT_TRUE(child.has_value()) << child.error();
    const pid_t group = ::getpgid(child->pid);
    EXPECT_EQ(group, c.own ? child->pid : ::getpgrp());
    child->input.reset();
    EXPECT_EQ(reap(child->pid), 1);
  }
}

TEST(ChildLaunchTest, SignalsTheServerIgnoresAreAtTheirDefaultInTheChild) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &previous), 0);
  auto child = launch_child(shell("kill -USR1 $$; echo survived"));
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(read_all(child->output), "");
  EXPECT_EQ(reap(child->pid), std::nullopt);
}

// With a pool, the launch waits for one of its threads and the awaiting coroutine's thread goes
// on meanwhile; without one, the launch happens at once on that thread. Either way the child
// starts and its result comes back to the coroutine.
TEST(ChildLaunchTest, LaunchesOnThePoolItIsGiven) {
  struct Case {
    std::string_view name;
    bool with_pool;
    bool launched_before_the_pool_is_free;
  };
  const std::vector<Case> cases = {{"OnThePool", true, false}, {"WithoutAPool", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = std::make_shared<agent_async::BlockingPool>(1);
    std::promise<void> release;
    pool->post([held = release.get_future().share()] { held.wait(); });
    boost::asio::io_context io;
    std::optional<std::expected<LaunchedChild, int>> launched;
    boost::asio::co_spawn(io, launch_child_on(c.with_pool ? pool : nullptr, shell("exit 5")),
                          [&launched](std::exception_ptr, std::expected<LaunchedChild, int> child) {
                            launched = std::move(child);
                          });
    io.poll();
    EXPECT_EQ(launched.has_value(), c.launched_before_the_pool_is_free);
    release.set_value();
    io.restart();
    io.run_for(std::chrono::seconds(60));
    ASSERT_TRUE(launched.has_value());
    ASSERT_TRUE(launched->has_value()) << launched->error();
    EXPECT_EQ(reap((*launched)->pid), std::optional<int>(5));
  }
}

TEST(ChildLaunchTest, TheServerEnvironmentHoldsWholeEntries) {
  const test_support::ScopedEnv set("QUELMO_LAUNCH_TEST_VARIABLE", "a=b");
  const std::vector<std::string> entries = server_environment();
  EXPECT_NE(std::find(entries.begin(), entries.end(), "QUELMO_LAUNCH_TEST_VARIABLE=a=b"), entries.end());
}

}  // namespace
}  // namespace agent_sandbox::process
