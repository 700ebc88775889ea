#include "support/program_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace quelmo::test_support {

namespace {

// One captured stream: the end the parent reads and the end the child writes.
struct Channel {
  int read_end = -1;
  int write_end = -1;
};

bool open_pipe(Channel& channel) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  channel.read_end = fds[0];
  channel.write_end = fds[1];
  return true;
}

// A pseudo-terminal in raw mode: the parent reads the master side, the child writes the other.
bool open_terminal(Channel& channel) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return false;
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ::close(master);
    return false;
  }
  const char* name = ::ptsname(master);
  const int follower = name == nullptr ? -1 : ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (follower < 0) {
    ::close(master);
    return false;
  }
  termios mode{};
  ::tcgetattr(follower, &mode);
  ::cfmakeraw(&mode);
  ::tcsetattr(follower, TCSANOW, &mode);
  channel.read_end = master;
  channel.write_end = follower;
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The child's end of standard output on /dev/full, with no end for the parent to read.
bool open_full_device(Channel& channel) {
  channel.write_end = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  return channel.write_end >= 0;
}

// A pipe whose reading end is closed at once.
bool open_closed_pipe(Channel& channel) {
  if (!open_pipe(channel)) return false;
  close_fd(channel.read_end);
  return true;
}

// The most bytes a prepared standard input may hold: the largest pipe an unprivileged process may
// ask for.
constexpr std::size_t kMaxInputBytes = 1 << 20;

// The reading end of a pipe that already holds all of `input` and whose writing end is closed,
// or -1 (after failing the calling test) when it cannot be made. The pipe is grown to hold the
// bytes, so nothing waits for the child to read them.
int prepared_input(const std::string& input) {
  if (input.size() > kMaxInputBytes) {
    ADD_FAILURE() << "a prepared standard input holds at most " << kMaxInputBytes << " bytes";
    return -1;
  }
  Channel channel;
  if (!open_pipe(channel)) return -1;
  const bool sized = input.size() <= 65536 || ::fcntl(channel.write_end, F_SETPIPE_SZ, static_cast<int>(input.size())) >= 0;
  std::size_t written = 0;
  while (sized && written < input.size()) {
    const ssize_t n = ::write(channel.write_end, input.data() + written, input.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  close_fd(channel.write_end);
  if (written < input.size()) {
    ADD_FAILURE() << "cannot fill the child's standard input: " << std::strerror(errno);
    close_fd(channel.read_end);
  }
  return channel.read_end;
}

// One output stream of the child, to `target`; captured through a terminal when `terminal`.
bool open_output(OutputTarget target, bool terminal, Channel& channel) {
  switch (target) {
    case OutputTarget::full_device:
      return open_full_device(channel);
    case OutputTarget::closed_pipe:
      return open_closed_pipe(channel);
    case OutputTarget::captured:
      break;
  }
  return terminal ? open_terminal(channel) : open_pipe(channel);
}

// Starts `run` with its streams open; false (after failing the calling test) when it cannot.
bool spawn(const ProgramRun& run, pid_t& child, Channel& out, Channel& err) {
  const bool opened = open_output(run.output, run.terminals.standard_output, out) &&
                      open_output(run.error_output, run.terminals.standard_error, err);
  if (!opened) {
    ADD_FAILURE() << "cannot open the child's streams: " << std::strerror(errno);
    return false;
  }
  int input = run.standard_input ? prepared_input(*run.standard_input) : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (input < 0) {
    ADD_FAILURE() << "cannot open the child's standard input: " << std::strerror(errno);
    for (int* fd : {&out.read_end, &out.write_end, &err.read_end, &err.write_end}) close_fd(*fd);
    return false;
  }

  std::vector<std::string> argv_text{run.argv0.value_or(run.program.string())};
  argv_text.insert(argv_text.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : run.environment) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string program = run.program.string();
  const std::string directory = run.working_directory.string();

  child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "cannot fork: " << std::strerror(errno);
    close_fd(input);
    return false;
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(out.write_end, STDOUT_FILENO) < 0 ||
        ::dup2(err.write_end, STDERR_FILENO) < 0) {
      ::_exit(126);
    }
    // The test's other descriptors (a fake runtime's listener, for one) are not the program's.
    ::close_range(3, ~0U, 0);
    // An ignored or blocked SIGPIPE would be inherited through execve; the program gets the
    // default a shell gives it.
    sigset_t pipe_only;
    ::sigemptyset(&pipe_only);
    ::sigaddset(&pipe_only, SIGPIPE);
    ::sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (!directory.empty() && ::chdir(directory.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  close_fd(input);
  close_fd(out.write_end);
  close_fd(err.write_end);
  return true;
}

// Reads what either stream has within `deadline` into `seen`; false when nothing came (the
// deadline passed or both streams have ended).
bool read_some(Channel& out, Channel& err, ProgramResult& seen, std::chrono::steady_clock::time_point deadline) {
  std::string* texts[2] = {&seen.standard_output, &seen.standard_error};
  int* fds[2] = {&out.read_end, &err.read_end};
  for (;;) {
    if (*fds[0] < 0 && *fds[1] < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd polled[2];
    for (int i = 0; i < 2; ++i) polled[i] = pollfd{*fds[i], POLLIN, 0};
    const int ready = ::poll(polled, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (*fds[i] < 0 || polled[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(*fds[i], buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_fd(*fds[i]);
      }
    }
    return true;
  }
}

// Reads every channel into `result` until each has ended (end of file, or EIO once a terminal's
// other side is closed) or the deadline passes; returns false at the deadline.
bool drain(Channel& out, Channel& err, ProgramResult& result, std::chrono::steady_clock::time_point deadline) {
  while (out.read_end >= 0 || err.read_end >= 0) {
    if (!read_some(out, err, result, deadline)) return out.read_end < 0 && err.read_end < 0;
  }
  return true;
}

// Reads both streams to their end (killing the child at the deadline) and waits for the child.
void finish(pid_t child, Channel& out, Channel& err, ProgramResult& result,
            std::chrono::steady_clock::time_point deadline) {
  if (!drain(out, err, result, deadline)) {
    ::kill(child, SIGKILL);
    ADD_FAILURE() << "the program did not end within two minutes";
  }
  close_fd(out.read_end);
  close_fd(err.read_end);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

ProgramResult run_program(const ProgramRun& run) {
  ProgramResult result;
  Channel out;
  Channel err;
  pid_t child = -1;
  if (!spawn(run, child, out, err)) return result;
  finish(child, out, err, result, std::chrono::steady_clock::now() + std::chrono::minutes(2));
  return result;
}

struct RunningProgram::Streams {
  pid_t child = -1;
  Channel out;
  Channel err;
  // Standard output read so far and not yet returned as a line; all of standard error.
  ProgramResult seen;
  // Where the next line of standard error starts in `seen.standard_error`.
  std::size_t error_line_start = 0;
};

RunningProgram::RunningProgram(const ProgramRun& run) : streams_(std::make_unique<Streams>()) {
  if (!spawn(run, streams_->child, streams_->out, streams_->err)) streams_->child = -1;
}

RunningProgram::~RunningProgram() {
  if (streams_ && streams_->child > 0) static_cast<void>(stop());
}

std::optional<std::string> RunningProgram::read_line(std::chrono::milliseconds timeout) {
  auto& s = *streams_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto newline = s.seen.standard_output.find('\n');
    if (newline != std::string::npos) {
      std::string line = s.seen.standard_output.substr(0, newline);
      s.seen.standard_output.erase(0, newline + 1);
      return line;
    }
    if (s.out.read_end < 0) return std::nullopt;
    if (!read_some(s.out, s.err, s.seen, deadline)) return std::nullopt;
  }
}

std::optional<std::string> RunningProgram::read_error_line(std::chrono::milliseconds timeout) {
  auto& s = *streams_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto newline = s.seen.standard_error.find('\n', s.error_line_start);
    if (newline != std::string::npos) {
      std::string line = s.seen.standard_error.substr(s.error_line_start, newline - s.error_line_start);
      s.error_line_start = newline + 1;
      return line;
    }
    if (s.err.read_end < 0) return std::nullopt;
    if (!read_some(s.out, s.err, s.seen, deadline)) return std::nullopt;
  }
}

int RunningProgram::pid() const { return streams_->child; }

ProgramResult RunningProgram::stop() {
  if (streams_->child > 0) ::kill(streams_->child, SIGTERM);
  return wait();
}

ProgramResult RunningProgram::wait() {
  auto& s = *streams_;
  ProgramResult result;
  if (s.child <= 0) return result;
  result.standard_output = std::move(s.seen.standard_output);
  result.standard_error = std::move(s.seen.standard_error);
  finish(s.child, s.out, s.err, result, std::chrono::steady_clock::now() + std::chrono::minutes(2));
  s.child = -1;
  return result;
}

std::map<std::string, std::string> minimal_environment() {
  std::map<std::string, std::string> environment;
  if (const char* path = std::getenv("PATH")) environment["PATH"] = path;
  return environment;
}

}  // namespace quelmo::test_support
