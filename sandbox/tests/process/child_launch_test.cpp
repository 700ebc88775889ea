/*
 * Exercises `launch_child` and `launch_child_on` by starting real `sh` children and observing them
 * from outside: output pipes, exit codes, process group, niceness and CPU affinity, signal
 * dispositions and inherited descriptors. Small helpers build an `sh -c` command with a fixed
 * PATH, drain a descriptor to end of file and reap a pid with `waitpid`. The asynchronous tests
 * use a one-thread `BlockingPool` held busy by a job waiting on a promise. That lets them order
 * when the launch runs relative to the `io_context`. One test scans /proc for children this
 * process still has, to show that an unseen launch leaves none.
 */
#include "agent_sandbox/process/child_launch.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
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

// Extra args appended later become `$0`, `$1` and so on inside the script, and the environment
// list carries only PATH, enough for the script to find programs such as sleep.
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
    // A `waitpid` failure other than EINTR yields -1, which no exit code equals, so it shows as a
    // mismatch rather than as none.
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

TEST(ChildLaunchTest, RunsTheProgramWithItsArgumentsEnvironmentAndDirectory) {
  TempDir dir;
  LaunchCommand command = shell("printf '%s|%s|%s' \"$1\" \"$GREETING\" \"$(pwd)\"; printf err >&2; exit 4");
  // With `sh -c` the first word after the script becomes `$0`, so "name" fills `$0` and "first
  // argument" is `$1`, the one the script prints.
  command.args.push_back("name");
  command.args.push_back("first argument");
  command.environment.push_back("GREETING=hello world");
  command.cwd = dir.path().string();
  auto child = launch_child(command);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_TRUE(child->pidfd.valid());
  EXPECT_TRUE(child->input.valid());
  // Releasing the child's stdin pipe gives it end of file, so nothing can keep it waiting while
  // the test reads its output to the end.
  child->input.reset();
  EXPECT_EQ(read_all(child->output), "first argument|hello world|" + dir.path().string());
  EXPECT_EQ(read_all(child->error), "err");
  // Exit 4 from the script comes back through the wait status after both streams are drained.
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
  // A working directory that does not exist fails the start as well, with the same ENOENT as a
  // missing program.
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
    // The failed start comes back as its errno with no child at all, so the caller sees ENOENT
    // directly.
    EXPECT_EQ(child.error(), c.error);
  }
}

TEST(ChildLaunchTest, AnInheritedInputIsTheServersOwn) {
  int fds[2];
  // Both ends are close-on-exec; the child reaches the read end only through this process's stdin.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  OwnedFd read_end(fds[0]);
  OwnedFd write_end(fds[1]);
  OwnedFd saved_input(::dup(STDIN_FILENO));
  ASSERT_TRUE(saved_input.valid());
  // The read end becomes this process's stdin for the inherit mode to pass on; the saved copy
  // restores it right after the launch, before any assertion can return early.
  ASSERT_EQ(::dup2(read_end.get(), STDIN_FILENO), STDIN_FILENO);
  LaunchCommand command = shell("read line; printf 'got %s' \"$line\"");
  command.input = ChildInput::inherit;
  auto child = launch_child(command);
  ::dup2(saved_input.get(), STDIN_FILENO);
  ASSERT_TRUE(child.has_value()) << child.error();
  // With inherit the launch returns no input descriptor for the server to hold.
  EXPECT_FALSE(child->input.valid());
  // The six bytes, "typed" and its newline, reach the child through the inherited stdin as one
  // full line for `read`.
  ASSERT_EQ(::write(write_end.get(), "typed\n", 6), 6);
  EXPECT_EQ(read_all(child->output), "got typed");
  EXPECT_EQ(reap(child->pid), 0);
}

TEST(ChildLaunchTest, TheChildGetsNoOtherDescriptorOfTheServer) {
  // Opened without close-on-exec: only the launch keeps it from the child.
  OwnedFd open_file(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(open_file.valid());
  // The child looks for the same descriptor number under /proc/self/fd; "closed" means it is not
  // open in the child.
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
  // With own, the child must lead a new group whose id is its pid; with server, it must share this
  // process's group.
  const std::vector<Case> cases = {{"Own", ChildGroup::own, true}, {"Server", ChildGroup::server, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchCommand command = shell("read line");
    command.group = c.group;
    auto child = launch_child(command);
    ASSERT_TRUE(child.has_value()) << child.error();
    const pid_t group = ::getpgid(child->pid);
    EXPECT_EQ(group, c.own ? child->pid : ::getpgrp());
    // Closing stdin makes `read line` hit end of file and fail, so `sh` exits with 1.
    child->input.reset();
    EXPECT_EQ(reap(child->pid), 1);
  }
}

// The CPUs `pid` may run on (0: the calling thread).
cpu_set_t cpus_of(pid_t pid) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // Pid 0 reads the calling thread's mask; on failure errno is reported and the zeroed set is
  // still returned.
  EXPECT_EQ(::sched_getaffinity(pid, sizeof cpus, &cpus), 0) << errno;
  return cpus;
}

TEST(ChildLaunchTest, ABackgroundChildRunsBehindTheServerAndOffOneOfItsCpus) {
  // `getpriority` can return -1 as a real niceness, so errno is cleared before and checked after
  // to tell an error apart.
  errno = 0;
  const int own_niceness = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  const cpu_set_t own_cpus = cpus_of(0);
  const int own_count = CPU_COUNT(&own_cpus);
  struct Case {
    std::string_view name;
    ChildPriority priority;
    ChildGroup group;
    int niceness;
    int cpu_count;
  };
  // Background children run ten niceness steps above the server, capped at 19; e.g. from 0 the
  // child gets 10, and from 15 it gets 19.
  const int lowered = std::min(own_niceness + 10, 19);
  // A background child loses one of the server's CPUs unless only one is available; e.g. with 8
  // CPUs it gets 7, with 1 it keeps 1.
  const int narrowed = own_count > 1 ? own_count - 1 : own_count;
  const std::vector<Case> cases = {
      {"Normal", ChildPriority::normal, ChildGroup::own, own_niceness, own_count},
      {"BackgroundInItsGroup", ChildPriority::background, ChildGroup::own, lowered, narrowed},
      {"BackgroundInTheServersGroup", ChildPriority::background, ChildGroup::server, lowered, narrowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchCommand command = shell("read line; exit 3");
    command.priority = c.priority;
    command.group = c.group;
    auto child = launch_child(command);
    ASSERT_TRUE(child.has_value()) << child.error();
    errno = 0;
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(child->pid)), c.niceness);
    EXPECT_EQ(errno, 0);
    cpu_set_t child_cpus = cpus_of(child->pid);
    EXPECT_EQ(CPU_COUNT(&child_cpus), c.cpu_count);
    cpu_set_t shared;
    // The child's set must be a subset of the server's: intersecting the two gives back the
    // child's set unchanged.
    CPU_AND(&shared, &child_cpus, &own_cpus);
    EXPECT_TRUE(CPU_EQUAL(&shared, &child_cpus)) << "the child may run where its starter may not";
    // The starting thread keeps its own CPUs and priority.
    cpu_set_t after = cpus_of(0);
    EXPECT_TRUE(CPU_EQUAL(&after, &own_cpus));
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), own_niceness);
    // End of file fails `read line`, then `exit 3` runs, so code 3 shows the script went on to its
    // end.
    child->input.reset();
    EXPECT_EQ(reap(child->pid), 3);
  }
}

TEST(ChildLaunchTest, SignalsTheServerIgnoresAreAtTheirDefaultInTheChild) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  // SIGUSR1 is ignored only around the launch; the previous action is put back right after, before
  // any assertion could return.
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &previous), 0);
  auto child = launch_child(shell("kill -USR1 $$; echo survived"));
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(child.has_value()) << child.error();
  // The shell signals itself, and with SIGUSR1 at its default that kills it before echo: no output
  // and no exit code.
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
    // The single thread is kept busy by a job waiting on `release`, so a launch posted to this
    // pool must queue behind it.
    auto pool = std::make_shared<agent_async::BlockingPool>(1);
    std::promise<void> release;
    pool->post([held = release.get_future().share()] { held.wait(); });
    boost::asio::io_context io;
    std::optional<std::expected<LaunchedChild, int>> launched;
    boost::asio::co_spawn(io, launch_child_on(c.with_pool ? pool : nullptr, shell("exit 5")),
                          [&launched](std::exception_ptr, std::expected<LaunchedChild, int> child) {
                            launched = std::move(child);
                          });
    // `poll` runs only what is ready now: without a pool the launch completes here, while with one
    // it still waits for the busy thread.
    io.poll();
    EXPECT_EQ(launched.has_value(), c.launched_before_the_pool_is_free);
    release.set_value();
    // `restart` lets the `io_context` run again after `poll` returned; `run_for` bounds the wait
    // for the launch the freed thread now performs.
    io.restart();
    io.run_for(std::chrono::seconds(60));
    ASSERT_TRUE(launched.has_value());
    ASSERT_TRUE(launched->has_value()) << launched->error();
    // `exit 5` gives code 5, showing that the child the pool started is this process's own to
    // reap.
    EXPECT_EQ(reap((*launched)->pid), std::optional<int>(5));
  }
}

// The pids of this process's children, ended ones not reaped yet included (read from /proc).
std::set<pid_t> children_of_this_process() {
  std::set<pid_t> children;
  std::error_code failed;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", failed)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names under /proc are processes; entries such as self are skipped.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    // "pid (name) state ppid ...", where the name may hold anything, spaces and parentheses too.
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat;
    std::getline(stat_file, stat);
    // The last ')' ends the name even when the name holds parentheses itself; the state letter and
    // the parent pid follow it.
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream rest(stat.substr(name_end + 1));
    char state = 0;
    pid_t parent = 0;
    // Zombies still list their parent in stat, so ended but unreaped children are counted too.
    if ((rest >> state >> parent) && parent == ::getpid()) children.insert(std::stoi(name));
  }
  return children;
}

// A launch whose result never reaches its coroutine leaves no child behind. The launch waits for
// the pool (held) while the io_context stops; then it runs, starts the child and posts its
// completion to the io_context, which goes without running it: the child, still running then, is
// killed and reaped as the coroutine's frame goes with the io_context.
TEST(ChildLaunchTest, AChildWhoseStartIsNeverSeenIsKilledAndReaped) {
  struct Case {
    std::string_view name;
    ChildGroup group;
  };
  const std::vector<Case> cases = {{"OwnGroup", ChildGroup::own}, {"ServersGroup", ChildGroup::server}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This snapshot of existing children lets the child this launch adds be found by difference.
    const std::set<pid_t> before = children_of_this_process();
    auto pool = std::make_shared<agent_async::BlockingPool>(1);
    std::promise<void> release;
    pool->post([held = release.get_future().share()] { held.wait(); });
    // `exec` makes sleep replace the shell, so the launched pid is the process that must be
    // killed.
    LaunchCommand command = shell("exec sleep 600");
    command.group = c.group;
    bool completed = false;
    std::optional<pid_t> started;
    {
      boost::asio::io_context io;
      boost::asio::co_spawn(io, launch_child_on(pool, command),
                            [&completed](std::exception_ptr, std::expected<LaunchedChild, int>) { completed = true; });
      // `poll` starts the coroutine, which hands the launch to the held pool and suspends; `stop`
      // keeps the `io_context` from running anything after, including the completion.
      io.poll();
      io.stop();
      release.set_value();
      // Every job handed to the pool has run: the child has started and its completion is queued.
      pool->join();
      std::vector<pid_t> added;
      std::ranges::set_difference(children_of_this_process(), before, std::back_inserter(added));
      // Exactly one new child must exist, the one the pool launched.
      ASSERT_EQ(added.size(), 1U);
      started = added.front();
      // Signal 0 only checks that the pid exists, showing the child is alive before the
      // `io_context` and the coroutine frame go.
      EXPECT_EQ(::kill(*started, 0), 0);
    }
    // The completion handler never ran, since the `io_context` was stopped and then destroyed with
    // it still queued.
    EXPECT_FALSE(completed);
    // After the block the child must be neither running nor an unreaped zombie of this process.
    const bool left = children_of_this_process().contains(*started);
    EXPECT_FALSE(left);
    // When the check fails, the test kills and reaps the child itself so no `sleep 600` outlives
    // it.
    if (left) {
      ::kill(*started, SIGKILL);
      reap(*started);
    }
  }
}

TEST(ChildLaunchTest, TheServerEnvironmentHoldsWholeEntries) {
  const test_support::ScopedEnv set("QUELMO_LAUNCH_TEST_VARIABLE", "a=b");
  const std::vector<std::string> entries = server_environment();
  // The value holds '=' itself, so only an entry kept whole as NAME=value, not split at either
  // '=', matches.
  EXPECT_NE(std::find(entries.begin(), entries.end(), "QUELMO_LAUNCH_TEST_VARIABLE=a=b"), entries.end());
}

}  // namespace
}  // namespace agent_sandbox::process
