#pragma once

// Test support: runs a program (the built `quelmo`, usually) as a child process with a chosen
// argument vector, environment and working directory, and returns what it wrote and how it
// ended. Standard input is empty unless the run gives bytes for it; standard output and standard
// error are captured either through pipes or, on request, through pseudo-terminals, so the
// program sees a terminal. Used by every test that starts the program.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quelmo::test_support {

// Which streams of the child are pseudo-terminals instead of pipes.
struct Terminals {
  bool standard_output = false;
  bool standard_error = false;
};

// Where one of the child's output streams goes: captured (a pipe, or a terminal as `Terminals`
// says), or to a place that refuses what is written there, which leaves that stream of the result
// empty.
enum class OutputTarget {
  captured,
  // /dev/full: every write that reaches it fails with ENOSPC.
  full_device,
  // A pipe whose reading end is closed before the child starts: a write raises SIGPIPE, or fails
  // with EPIPE when the child ignores that signal.
  closed_pipe,
};

struct ProgramRun {
  std::filesystem::path program;
  // argv[0]; the program path when absent.
  std::optional<std::string> argv0;
  // argv[1..].
  std::vector<std::string> args;
  // The child's whole environment; nothing is inherited.
  std::map<std::string, std::string> environment;
  // The child's working directory; the caller's when empty.
  std::filesystem::path working_directory;
  Terminals terminals;
  // The bytes of the child's standard input, then its end: a pipe holding all of them before the
  // child starts (at most 1 MiB). Without them standard input is /dev/null.
  std::optional<std::string> standard_input = std::nullopt;
  OutputTarget output = OutputTarget::captured;
  OutputTarget error_output = OutputTarget::captured;
};

struct ProgramResult {
  // The exit status, or 128 plus the signal number when a signal ended the child.
  int status = -1;
  std::string standard_output;
  std::string standard_error;
};

// Runs `run` to its end. Terminal streams are in raw mode, so the bytes arrive as written (no
// "\r\n" for "\n"). The child starts with SIGPIPE at its default action whatever the test's is, as
// from a shell. A child still running after two minutes is killed (status 128 + 9). Fails the
// calling test (and returns status -1) when the child cannot be started.
[[nodiscard]] ProgramResult run_program(const ProgramRun& run);

// A program started to run beside the test: the test reads its standard output line by line
// while it runs, then stops it. Standard error is collected until the end.
class RunningProgram {
 public:
  // Starts `run`; fails the calling test when the child cannot be started (then `read_line`
  // gives nothing and `stop` a status of -1).
  explicit RunningProgram(const ProgramRun& run);
  // Stops the program when `stop` has not been called.
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // The next line of standard output without its "\n", or nothing when none comes within
  // `timeout` or the output has ended.
  [[nodiscard]] std::optional<std::string> read_line(std::chrono::milliseconds timeout);

  // The next line of standard error without its "\n", or nothing when none comes within
  // `timeout` or the stream has ended. The line stays part of the standard error that `stop` and
  // `wait` return.
  [[nodiscard]] std::optional<std::string> read_error_line(std::chrono::milliseconds timeout);

  // The child's process id; -1 when it could not be started.
  [[nodiscard]] int pid() const;

  // Sends SIGTERM, reads both streams to their end and waits for the child (killing it after two
  // minutes). The result holds the standard output not yet returned by `read_line`.
  [[nodiscard]] ProgramResult stop();

  // `stop` without the signal: for a child that ends on its own or was signalled by the test.
  [[nodiscard]] ProgramResult wait();

 private:
  struct Streams;
  std::unique_ptr<Streams> streams_;
};

// The environment of a test run: PATH from the caller, nothing else.
[[nodiscard]] std::map<std::string, std::string> minimal_environment();

}  // namespace quelmo::test_support
