/*
 * Tests run_child, the coroutine that starts a ChildCommand, feeds its input, collects both output
 * streams and the exit status, and enforces a time limit, a capture limit and cancellation. Most
 * tests run twice through `placements`: once with the child handled on the awaiting coroutine's
 * thread and once on a BlockingPool of two threads. Further tests cover ChildStarts, a shared
 * permit object that lets a child start only with a permit and holds that permit for at most a
 * time window. The last tests cover the helpers child_start_permits, run_file_step and
 * whole_seconds. Processes that must not outlive a run carry a unique marker in their arguments,
 * so marked_processes_left can count survivors.
 */
#include "backend/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "support/sandbox_testing.hpp"

namespace agent_sandbox::backend {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::marked_processes_left;
using test_support::process_marker;
using test_support::read_file;
using test_support::run_to_end;
using test_support::TempDir;
using Outcome = std::expected<ChildOutput, ChildFailure>;

// Arguments pushed after the script become the shell's $0, $1 and so on; the FIFO test uses this
// to pass a path as $0.
ChildCommand shell(std::string script) {
  ChildCommand command;
  command.program = "/usr/bin/sh";
  command.args = {"-c", std::move(script)};
  return command;
}

// run_to_end yields nothing when the coroutine never finished. That case is folded into a collect
// failure so every test sees a single expected value.
Outcome run_command(ChildCommand command) {
  auto outcome = run_to_end(run_child(std::move(command)));
  // The failure kind and reason here are made up by this helper, not by run_child.
  if (!outcome) return std::unexpected(ChildFailure{ChildFailureKind::collect, "did not finish"});
  return std::move(*outcome);
}

// Where a test's children run: on the awaiting coroutine's thread, and on a pool of their own.
struct Placement {
  std::string_view name;
  std::shared_ptr<agent_async::BlockingPool> pool;
};

// Both placements are built per call, and one pool is shared by all cases of a loop over them.
std::vector<Placement> placements() {
  return {{"WithoutAPool", nullptr}, {"OnAPool", std::make_shared<agent_async::BlockingPool>(2)}};
}

// Everything written to `fd` (the read end of a FIFO, opened without blocking) by the writers
// that open it, up to the last one's close; none when nothing ends it within `bound`.
std::optional<std::string> read_until_closed(int fd, std::chrono::milliseconds bound) {
  // The remaining wait is recomputed on each pass, so retries after EINTR or EAGAIN never extend
  // past `bound`.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string bytes;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The deadline has passed: no end of input was seen in time.
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    // A poll timeout or error means no end of input was seen.
    if (polled <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A non-blocking read can find nothing yet even after poll, so it waits again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A read of 0 means every writer has closed, which ends the data: what was gathered is
    // returned.
    if (n <= 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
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
  // SignalLeavesNoStatus: output written before the kill is kept, but a signal death has no exit
  // status. UnreadInputIgnored: 1 << 20 = 1,048,576 input bytes to a child that exits without
  // reading them still gives a clean result. OwnProcessGroup: field 5 of /proc/PID/stat is the
  // process group, so the shell is its own group's leader. BigOutput: 3,000,000 bytes must all
  // arrive and stay under the default capture limit.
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
  // Every case runs in both placements.
  for (const Placement& placement : placements()) {
    SCOPED_TRACE(placement.name);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ChildCommand command = shell(c.script);
      command.input = c.input;
      command.child_pool = placement.pool;
      const Outcome outcome = run_command(std::move(command));
      ASSERT_TRUE(outcome.has_value()) << outcome.error().reason;
      EXPECT_EQ(outcome->stdout_bytes, c.out);
      EXPECT_EQ(outcome->stderr_bytes, c.err);
      EXPECT_EQ(outcome->exit_code, c.exit_code);
      EXPECT_FALSE(outcome->stdout_truncated);
    }
  }
}

// On a pool the child is started, fed, read and awaited there: with the awaiting io_context left
// unrun once the run has been handed over, the child still gets its whole input and ends, and
// the outcome waits for the io_context's next turn.
TEST(ChildProcessTest, OnAPoolTheChildNeedsNothingOfTheAwaitingThread) {
  const TempDir dir;
  const std::string seen_path = (dir.path() / "seen").string();
  ASSERT_EQ(::mkfifo(seen_path.c_str(), 0600), 0);
  // Open before the child runs, so that the child's open for writing does not wait for it.
  const int seen = ::open(seen_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(seen, 0);
  // 200,000 bytes, enough that the copy cannot complete unless something keeps writing the child's
  // input while this thread is busy elsewhere.
  const std::string input(200000, 'i');
  // `cat` copies all input into the FIFO passed as $0, then both streams get a short marker.
  ChildCommand command = shell(R"(cat > "$0"; printf done; printf note >&2)");
  command.args.push_back(seen_path);
  command.input = input;
  // Long enough that the limit cannot fire while this thread is busy reading.
  command.limit = std::chrono::seconds(120);
  // A one-thread pool of its own, so the child's work cannot depend on this thread.
  command.child_pool = std::make_shared<agent_async::BlockingPool>(1);

  asio::io_context io;
  std::optional<Outcome> outcome;
  // The handler only records a clean outcome; an exception leaves `outcome` empty, which fails the
  // later check.
  asio::co_spawn(io, run_child(std::move(command)), [&outcome](std::exception_ptr error, Outcome ended) {
    if (!error) outcome = std::move(ended);
  });
  // Runs only the handlers ready now, enough to hand the run over to the pool, then returns
  // without blocking.
  io.poll();
  // This thread now blocks on the FIFO and does not run `io`, so any input the child gets must
  // come from the pool.
  const std::optional<std::string> copied = read_until_closed(seen, std::chrono::seconds(60));
  ::close(seen);
  EXPECT_TRUE(copied.has_value()) << "the child did not get its input while the io_context was not run";
  if (copied) {
    EXPECT_EQ(copied->size(), input.size());
    EXPECT_TRUE(*copied == input);
  }
  // The child has ended, but its outcome is delivered through `io`, which has not run since the
  // poll.
  EXPECT_FALSE(outcome.has_value());

  // restart() clears any stopped state left by poll() so that run_for can deliver the outcome.
  io.restart();
  io.run_for(std::chrono::seconds(60));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->has_value()) << outcome->error().reason;
  EXPECT_EQ((*outcome)->stdout_bytes, "done");
  EXPECT_EQ((*outcome)->stderr_bytes, "note");
  EXPECT_EQ((*outcome)->exit_code, 0);
}

TEST(ChildProcessTest, PassesExactlyTheGivenEnvironmentAndDirectory) {
  const TempDir dir;
  ChildCommand command;
  command.program = "/usr/bin/env";
  // The child gets exactly these two variables and nothing inherited from the test process: `env`
  // prints only them.
  command.environment = {"A=1", "B=two words"};
  command.cwd = dir.path().string();
  const Outcome env = run_command(command);
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->stdout_bytes, "A=1\nB=two words\n");

  // The same command keeps its environment and cwd; only the program changes.
  command.program = "/usr/bin/pwd";
  const Outcome pwd = run_command(command);
  ASSERT_TRUE(pwd.has_value());
  EXPECT_EQ(pwd->stdout_bytes, dir.path().string() + "\n");
}

TEST(ChildProcessTest, CapsEachStreamAndSaysSo) {
  ChildCommand command = shell("head -c 100 /dev/zero; printf small >&2");
  // The limit applies to each stream separately: stdout's 100 bytes are cut to 10 and flagged,
  // while stderr's 5 bytes stay whole and unflagged.
  command.capture_limit = 10;
  const Outcome outcome = run_command(std::move(command));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stdout_bytes, std::string(10, '\0'));
  EXPECT_TRUE(outcome->stdout_truncated);
  EXPECT_EQ(outcome->stderr_bytes, "small");
  EXPECT_FALSE(outcome->stderr_truncated);
  // Truncation does not affect the status: the child still ends normally with 0.
  EXPECT_EQ(outcome->exit_code, 0);
}

TEST(ChildProcessTest, ReportsAProgramThatCannotStart) {
  ChildCommand command;
  command.program = "/nonexistent/program";
  const Outcome missing = run_command(command);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ChildFailureKind::start);
  // The reason is the system's error text for the failed start.
  EXPECT_EQ(missing.error().reason, "No such file or directory");

  command = shell("true");
  // A missing working directory is also a start failure, not a run that ends with an error status.
  command.cwd = "/nonexistent/directory";
  const Outcome no_dir = run_command(command);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().kind, ChildFailureKind::start);
}

TEST(ChildProcessTest, DeadlineKillsTheWholeGroup) {
  for (const Placement& placement : placements()) {
    SCOPED_TRACE(placement.name);
    const std::string marker = process_marker();
    // The background sleep runs under the shell, so killing only the shell would leave it running.
    // `echo never` is never reached.
    ChildCommand command = shell("sleep " + marker + " & sleep " + marker + "; echo never");
    // 300ms against a sleep whose length is the marker.
    command.limit = 300ms;
    command.child_pool = placement.pool;
    const Outcome outcome = run_command(std::move(command));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, ChildFailureKind::timeout);
    // Both sleeps are gone, so the deadline killed the whole process group.
    EXPECT_EQ(marked_processes_left(marker), 0);
  }
}

TEST(ChildProcessTest, DeadlineCoversAChildThatNeverReadsItsInput) {
  const std::string marker = process_marker();
  ChildCommand command = shell("sleep " + marker);
  // 8 << 20 = 8,388,608 bytes that are never read, so writing the input blocks; the deadline must
  // fire anyway.
  command.input = std::string(8 << 20, 'x');
  command.limit = 300ms;
  const Outcome outcome = run_command(std::move(command));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, ChildFailureKind::timeout);
  EXPECT_EQ(marked_processes_left(marker), 0);
}

TEST(ChildProcessTest, LimitBeyondTheClockMeansNoLimit) {
  ChildCommand command = shell("echo fine");
  // Adding this limit to the current time would overflow the clock, and run_child treats it as no
  // limit rather than as a deadline already past.
  command.limit = std::chrono::nanoseconds::max();
  const Outcome outcome = run_command(std::move(command));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stdout_bytes, "fine\n");
}

agent_async::Task<bool> abandon_after(ChildCommand command, std::chrono::milliseconds wait) {
  using namespace asio::experimental::awaitable_operators;
  // The timer is created on this coroutine's executor, so it runs alongside the child on the same
  // context.
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // `||` races the run against the timer and cancels whichever is still pending when the other
  // ends. as_tuple turns the timer's own cancellation into a value instead of an exception.
  auto first = co_await (run_child(std::move(command)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 1 means the timer finished first, so the run was abandoned.
  co_return first.index() == 1;
}

TEST(ChildProcessTest, CancelledRunKillsItsProcesses) {
  for (const Placement& placement : placements()) {
    SCOPED_TRACE(placement.name);
    const std::string marker = process_marker();
    ChildCommand command = shell("sleep " + marker + " & sleep " + marker);
    command.child_pool = placement.pool;
    // No limit is set, so only the cancellation after 300ms can end this run.
    const auto abandoned = run_to_end(abandon_after(std::move(command), 300ms));
    ASSERT_TRUE(abandoned.has_value());
    EXPECT_TRUE(*abandoned);
    EXPECT_EQ(marked_processes_left(marker), 0);
  }
}

// A run's child is a background child: its niceness is raised over the server's.
TEST(ChildProcessTest, TheChildRunsBehindTheServer) {
  // errno is reset first because -1 is a valid niceness, so only errno can signal a failure of
  // getpriority.
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  // The child's niceness is 10 above the server's, capped at 19: for example 0 gives "10" and 15
  // gives "19".
  const std::string expected = std::to_string(std::min(own + 10, 19)) + "\n";
  for (const Placement& placement : placements()) {
    SCOPED_TRACE(placement.name);
    // Field 19 of /proc/PID/stat is the niceness.
    ChildCommand command = shell("cut -d' ' -f19 /proc/$$/stat");
    command.child_pool = placement.pool;
    const Outcome outcome = run_command(std::move(command));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().reason;
    EXPECT_EQ(outcome->stdout_bytes, expected);
  }
}

// A child that appends "start-{name}" to the file `log`, runs `middle`, then appends "end-{name}":
// `middle` as shell commands, each ending in "; ".
struct LoggingRun {
  std::string name;
  std::string middle;
};

// The child of a LoggingRun named `name`, logging to `log`.
ChildCommand logging_child(const std::filesystem::path& log, const std::string& name, const std::string& middle,
                           const Placement& placement, std::shared_ptr<ChildStarts> starts) {
  // For name "a" and middle "sleep 0.2; ": echo start-a >> 'LOG'; sleep 0.2; echo end-a >> 'LOG'.
  // The log path is single-quoted so that spaces in it survive.
  ChildCommand command = shell("echo start-" + name + " >> '" + log.string() + "'; " + middle + "echo end-" + name +
                               " >> '" + log.string() + "'");
  command.child_pool = placement.pool;
  command.child_starts = std::move(starts);
  return command;
}

// Two runs at once on the awaiting coroutine's executor.
agent_async::Task<std::pair<Outcome, Outcome>> run_together(ChildCommand first, ChildCommand second) {
  using namespace asio::experimental::awaitable_operators;
  // `&&` runs both children at once and waits for both. Each child's own failure is an Outcome
  // value, not an exception.
  auto [a, b] = co_await (run_child(std::move(first)) && run_child(std::move(second)));
  co_return std::pair<Outcome, Outcome>(std::move(a), std::move(b));
}

// The lines of `text`.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type begin = 0;
  // Only newline-terminated lines are taken: "a\nb" gives {"a"}.
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

// Runs `first` and `second` at once under `starts` and gives the lines of the log they share; none
// when a run failed, which fails the test.
std::vector<std::string> log_of_two_runs(const Placement& placement, const std::shared_ptr<ChildStarts>& starts,
                                         const LoggingRun& first, const LoggingRun& second) {
  const TempDir dir;
  const auto log = dir.path() / "log";
  // Both children share one ChildStarts, so they compete for the same permits.
  const auto both = run_to_end(run_together(logging_child(log, first.name, first.middle, placement, starts),
                                            logging_child(log, second.name, second.middle, placement, starts)));
  if (!both) {
    ADD_FAILURE() << "the runs did not finish";
    return {};
  }
  // Returning an empty list also makes the caller's size assertion fail.
  for (const Outcome* outcome : {&both->first, &both->second}) {
    if (!outcome->has_value()) {
      ADD_FAILURE() << outcome->error().reason;
      return {};
    }
  }
  return lines_of(read_file(log));
}

// With one permit and a window longer than the runs, the second child starts only once the first
// run has ended (whichever of the two took the permit first), and the permit comes back.
TEST(ChildProcessTest, AChildStartsOnlyWithAStartPermit) {
  for (const Placement& placement : placements()) {
    SCOPED_TRACE(placement.name);
    auto starts = std::make_shared<ChildStarts>(1, 1h);
    // Each child sleeps 0.2s between its two log lines, so overlapping starts would interleave the
    // lines.
    const auto lines = log_of_two_runs(placement, starts, {"a", "sleep 0.2; "}, {"b", "sleep 0.2; "});
    ASSERT_EQ(lines.size(), 4U);
    // The first line's name, after the 6-character "start-" prefix, tells which run got the permit
    // first.
    const std::string first = lines[0].substr(std::string_view("start-").size());
    const std::string second = first == "a" ? "b" : "a";
    EXPECT_EQ(lines, (std::vector<std::string>{"start-" + first, "end-" + first, "start-" + second, "end-" + second}));
    // The permit is back once both runs have ended.
    EXPECT_EQ(starts->permits.available_permits(), 1U);
  }
}

// A child that goes on running holds its permit for the window only: the next child starts and
// ends while it still runs.
TEST(ChildProcessTest, ALongChildGivesItsPermitBackAfterTheWindow) {
  for (const Placement& placement : placements()) {
    SCOPED_TRACE(placement.name);
    // A 50ms window against a 1s sleep: the permit comes back long before "long" ends.
    auto starts = std::make_shared<ChildStarts>(1, 50ms);
    const auto lines = log_of_two_runs(placement, starts, {"long", "sleep 1; "}, {"short", ""});
    ASSERT_EQ(lines.size(), 4U);
    // "short" started, ran and ended while "long" was still sleeping, so "end-long" comes last.
    EXPECT_EQ(lines.back(), "end-long");
    EXPECT_EQ(starts->permits.available_permits(), 1U);
  }
}

// Runs `holder` (which appends "start" to `log` first), waits until its child has started, then
// starts `waiter`, abandons it after `wait`, and waits for `holder`'s end. True when the waiter
// was abandoned.
agent_async::Task<bool> abandon_a_waiter(ChildCommand holder, ChildCommand waiter, std::filesystem::path log,
                                         std::chrono::milliseconds wait) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  // The holder's outcome is kept behind a shared_ptr captured by the completion handler; this
  // coroutine later polls it to learn when the holder has ended.
  auto holding = std::make_shared<std::optional<Outcome>>();
  asio::co_spawn(executor, run_child(std::move(holder)),
                 [holding](const std::exception_ptr&, Outcome outcome) { *holding = std::move(outcome); });
  asio::steady_timer poll(executor);
  // The log appears only after the holder's child has started, which it can do only once it holds
  // the single permit.
  while (!std::filesystem::exists(log)) {
    poll.expires_after(5ms);
    co_await poll.async_wait(asio::use_awaitable);
  }
  // The waiter is now queued behind the held permit when it gets abandoned.
  const bool abandoned = co_await abandon_after(std::move(waiter), wait);
  // Waiting for the holder's end means its permit has been returned before the test counts
  // permits.
  while (!holding->has_value()) {
    poll.expires_after(5ms);
    co_await poll.async_wait(asio::use_awaitable);
  }
  co_return abandoned;
}

// A run abandoned while it waits for a permit ends without starting its child, and takes none.
TEST(ChildProcessTest, ARunAbandonedBeforeItsPermitNeverStartsItsChild) {
  for (const Placement& placement : placements()) {
    SCOPED_TRACE(placement.name);
    const TempDir dir;
    const auto log = dir.path() / "log";
    const auto touched = dir.path() / "touched";
    // One permit with a 1h window: the holder keeps it for its whole 0.5s run, longer than the
    // 100ms wait.
    auto starts = std::make_shared<ChildStarts>(1, 1h);
    ChildCommand waiter = shell("touch '" + touched.string() + "'");
    waiter.child_pool = placement.pool;
    waiter.child_starts = starts;
    // The holder logs with the same `starts` as the waiter, so the waiter can only queue.
    const auto abandoned = run_to_end(
        abandon_a_waiter(logging_child(log, "holder", "sleep 0.5; ", placement, starts), std::move(waiter), log, 100ms));
    ASSERT_TRUE(abandoned.has_value());
    EXPECT_TRUE(*abandoned);
    EXPECT_FALSE(std::filesystem::exists(touched));
    // The abandoned waiter neither took nor lost a permit: the count is back to 1.
    EXPECT_EQ(starts->permits.available_permits(), 1U);
  }
}

TEST(ChildProcessTest, ChildStartPermitsAreHalfTheCpus) {
  // Half the CPU count, at least 1: 0 through 3 give 1 (3 / 2 = 1), 8 gives 4, 64 gives 32.
  EXPECT_EQ(agent_sandbox::child_start_permits(0), 1U);
  EXPECT_EQ(agent_sandbox::child_start_permits(1), 1U);
  EXPECT_EQ(agent_sandbox::child_start_permits(2), 1U);
  EXPECT_EQ(agent_sandbox::child_start_permits(3), 1U);
  EXPECT_EQ(agent_sandbox::child_start_permits(8), 4U);
  EXPECT_EQ(agent_sandbox::child_start_permits(64), 32U);
}

// The thread a file step ran on, awaited from a coroutine on the test's own thread.
agent_async::Task<bool> file_step_on_caller_thread(std::shared_ptr<agent_async::BlockingPool> pool) {
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran;
  // Records the id of the thread the step ran on. `ran` lives in the coroutine frame, which
  // outlives the awaited step.
  std::function<void()> step = [&ran] { ran = std::this_thread::get_id(); };
  co_await run_file_step(std::move(pool), std::move(step));
  co_return ran == caller;
}

TEST(ChildProcessTest, AFileStepRunsOnThePoolWhenThereIsOne) {
  for (const Placement& placement : placements()) {
    SCOPED_TRACE(placement.name);
    const std::optional<bool> in_place = run_to_end(file_step_on_caller_thread(placement.pool));
    ASSERT_TRUE(in_place.has_value());
    // Without a pool the step runs in place on the caller's thread; with a pool it runs elsewhere.
    EXPECT_EQ(*in_place, placement.pool == nullptr);
  }
}

TEST(ChildProcessTest, WholeSecondsDropTheFraction) {
  // The fraction is dropped toward zero, and a negative duration gives 0 rather than a negative
  // count.
  EXPECT_EQ(whole_seconds(1500ms), 1);
  EXPECT_EQ(whole_seconds(999ms), 0);
  EXPECT_EQ(whole_seconds(60s), 60);
  EXPECT_EQ(whole_seconds(-5s), 0);
}

}  // namespace
}  // namespace agent_sandbox::backend
