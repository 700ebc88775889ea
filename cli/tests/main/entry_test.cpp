/*
 * Tests run_program, which runs a body coroutine on its own runtime with a ProgramContext and
 * turns the body's outcome into a process exit status. Output streams are temporary files read
 * back after the run. The environment lookup answers nothing for every name, so the host's
 * variables cannot leak in. The cases cover how statuses and command errors are reported,
 * unwritable standard output, an escaping exception, which threads the body and blocking work run
 * on, how runtime sizes follow the thread's allowed CPUs, what becomes of tasks left running, and
 * main_body's command-line handling.
 */
#include "agent_cli/entry.hpp"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/log_completion.hpp"

namespace quelmo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A temporary file standing in for one of the program's output streams.
class CapturedStream {
 public:
  // tmpfile gives an anonymous read-write file that is deleted when closed, so the destructor's
  // fclose also removes it.
  CapturedStream() : file_(std::tmpfile()) {}
  ~CapturedStream() { std::fclose(file_); }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;

  [[nodiscard]] std::FILE* file() const { return file_; }

  // Flushing first makes anything still buffered in the FILE part of the text, and rewinding reads
  // it from the start.
  [[nodiscard]] std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string text;
    char buffer[512];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
    return text;
  }

 private:
  std::FILE* file_;
};

struct Streams {
  CapturedStream out;
  CapturedStream err;

  // Each test gets its own output and error files through this context; args default to the bare
  // program name.
  [[nodiscard]] ProgramContext context(std::vector<std::string> args = {"quelmo"}) const {
    ProgramContext context;
    context.args = std::move(args);
    context.environment = [](const std::string&) { return std::optional<std::string>(); };
    context.standard_output = out.file();
    context.standard_error = err.file();
    return context;
  }
};

// A small fixed runtime size, so the tests do not size the runtime from the host.
constexpr RuntimeSizes kSmall{2, 2};

// An ExitStatus passes through unchanged. An error ends with status 1 and is printed as "Error: "
// and its message, then a "Caused by:" list numbered from 0 in the order the causes were added.
// What the body printed stays on standard output.
TEST(EntryTest, MapsTheBodysOutcomeToTheExitStatus) {
  struct Case {
    std::string name;
    MainOutcome outcome;
    int status;
    std::string error_text;
  };
  const std::vector<Case> cases = {
      {"Success", ExitStatus{0}, 0, ""},
      {"StatusOfItsOwn", ExitStatus{2}, 2, ""},
      {"FailedAfterPrinting", ExitStatus{1}, 1, ""},
      {"Error", std::unexpected(agent_cli::CommandError("cannot open store").with_cause("a").with_cause("b")), 1,
       "Error: cannot open store\n\nCaused by:\n    0: a\n    1: b\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Streams streams;
    const auto body = [&c](ProgramContext& context) -> agent_async::Task<MainOutcome> {
      std::fputs("printed", context.standard_output);
      co_return c.outcome;
    };
    EXPECT_EQ(run_program(streams.context(), body, kSmall), c.status);
    EXPECT_EQ(streams.out.text(), "printed");
    EXPECT_EQ(streams.err.text(), c.error_text);
  }
}

// Standard output is /dev/full, where writing fails for lack of space. A body that ended with a
// status, even 2, is turned into status 1 with a write-failure error. A body that failed reports
// its own error, and the write failure is not added.
TEST(EntryTest, OutputTheBodyLeftUnwrittenEndsWithStatusOneUnlessTheBodyFailedFirst) {
  struct Case {
    std::string name;
    MainOutcome outcome;
    std::string error_text;
  };
  const std::vector<Case> cases = {
      {"Success", ExitStatus{0}, "Error: Failed to write output: No space left on device (os error 28)\n"},
      {"StatusOfItsOwn", ExitStatus{2}, "Error: Failed to write output: No space left on device (os error 28)\n"},
      {"Error", std::unexpected(agent_cli::CommandError("cannot open store")), "Error: cannot open store\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedStream err;
    // Opening /dev/full succeeds; only writing to it fails.
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    ProgramContext context;
    context.args = {"quelmo"};
    context.environment = [](const std::string&) { return std::optional<std::string>(); };
    context.standard_output = full;
    context.standard_error = err.file();
    const auto body = [&c](ProgramContext& context) -> agent_async::Task<MainOutcome> {
      std::fputs("printed", context.standard_output);
      co_return c.outcome;
    };
    EXPECT_EQ(run_program(std::move(context), body, kSmall), 1);
    EXPECT_EQ(err.text(), c.error_text);
    std::fclose(full);
  }
}

// An exception escaping the body gives status 101 and "Internal error: " followed by its message.
TEST(EntryTest, AnExceptionEscapingTheBodyIsAnInternalError) {
  Streams streams;
  const auto body = [](ProgramContext&) -> agent_async::Task<MainOutcome> {
    throw std::logic_error("record and grammar disagree");
    // Never reached; it makes the lambda a coroutine returning a Task.
    co_return ExitStatus{0};
  };
  EXPECT_EQ(run_program(streams.context(), body, kSmall), 101);
  EXPECT_EQ(streams.err.text(), "Internal error: record and grammar disagree\n");
}

// The body runs on a runtime thread rather than the caller's, and context.blocking->run moves its
// work to yet another thread.
TEST(EntryTest, TheBodyReachesTheBlockingPoolAndRunsOffTheCallingThread) {
  Streams streams;
  const auto caller = std::this_thread::get_id();
  std::thread::id body_thread;
  std::thread::id work_thread;
  const auto body = [&](ProgramContext& context) -> agent_async::Task<MainOutcome> {
    body_thread = std::this_thread::get_id();
    co_await context.blocking->run([&] { work_thread = std::this_thread::get_id(); });
    co_return ExitStatus{0};
  };
  EXPECT_EQ(run_program(streams.context(), body, kSmall), 0);
  EXPECT_NE(body_thread, caller);
  EXPECT_NE(work_thread, std::thread::id());
  EXPECT_NE(work_thread, body_thread);
}

// A thread allowed on one CPU gets the sizes of a one-CPU process, whatever the host has: one CPU
// thread and the fewest blocking threads.
TEST(EntryTest, SizesFollowTheCpusTheProcessMayUse) {
  RuntimeSizes sizes;
  int pinned = -1;
  // The pinning happens in a thread of its own because sched_setaffinity with pid 0 changes only
  // the calling thread, so the test process keeps its CPUs.
  std::thread([&] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // If the allowed set cannot be read, pinned stays -1 and the assertion below fails.
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    // Keeps only the lowest-numbered CPU the thread is allowed.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      CPU_SET(cpu, &one);
      break;
    }
    pinned = ::sched_setaffinity(0, sizeof one, &one);
    sizes = default_runtime_sizes();
  }).join();
  ASSERT_EQ(pinned, 0);
  EXPECT_EQ(sizes.io_threads, 1U);
  EXPECT_EQ(sizes.cpu_threads, 1U);
  EXPECT_EQ(sizes.blocking_threads, 4U);
}

// A task the body leaves behind: it never resumes once the body has ended, and its frame is
// destroyed when the runtime shuts down.
agent_async::Task<void> left_behind(std::shared_ptr<std::atomic<bool>> resumed, std::shared_ptr<int> held) {
  // The 24-hour timer keeps the task suspended for the whole test, so only the runtime's shutdown
  // can end it.
  asio::steady_timer timer(co_await asio::this_coro::executor, 24h);
  co_await timer.async_wait(asio::use_awaitable);
  resumed->store(true);
  (void)held;
}

// held is moved into the task's frame, which then holds its only owner. After the run, watch
// expiring shows the frame was destroyed, and resumed staying false shows it never ran past the
// timer.
TEST(EntryTest, TasksLeftBehindAreDroppedWhenTheBodyEnds) {
  Streams streams;
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  const auto body = [&](ProgramContext&) -> agent_async::Task<MainOutcome> {
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, left_behind(resumed, std::move(held)), agent_async::LogCompletion{"left behind"});
    co_return ExitStatus{0};
  };
  EXPECT_EQ(run_program(streams.context(), body, kSmall), 0);
  EXPECT_FALSE(resumed->load());
  EXPECT_TRUE(watch.expired());
}

// main_body parses the arguments itself; --version writes only to standard output and ends with
// status 0.
TEST(EntryTest, ParsesTheCommandLineInTheMainBody) {
  Streams streams;
  EXPECT_EQ(run_program(streams.context({"quelmo", "--version"}), main_body, kSmall), 0);
  EXPECT_EQ(streams.out.text(), "quelmo 0.1.6\n");
  EXPECT_EQ(streams.err.text(), "");
}

// A bad --format value is a command error: nothing on standard output, status 1, and a single
// error line with no cause list.
TEST(EntryTest, ACommandErrorEndsWithAPlainError) {
  Streams streams;
  EXPECT_EQ(run_program(streams.context({"quelmo", "schedules", "list", "--format", "TEXT"}), main_body, kSmall), 1);
  EXPECT_EQ(streams.out.text(), "");
  EXPECT_EQ(streams.err.text(), "Error: unknown --format 'TEXT' (expected 'text' or 'json')\n");
}

}  // namespace
}  // namespace quelmo
