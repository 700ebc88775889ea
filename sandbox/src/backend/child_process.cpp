#include "backend/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent_sandbox::backend {
// Named rather than anonymous: the coroutine frames of this file hold these types, and a frame
// is not allowed to have members of internal linkage.
namespace child_run_detail {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Outcome = std::expected<ChildOutput, ChildFailure>;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 64 * 1024;

std::string os_text(int error) { return std::system_category().message(error); }

ChildFailure start_failure(int error) { return ChildFailure{ChildFailureKind::start, os_text(error)}; }

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  OwnedFd read;
  OwnedFd write;
};

// A pipe whose ends are closed on exec and numbered above the standard streams, so that placing
// the child's ends on 0, 1 and 2 can never overwrite one another (the server may run with a
// standard stream closed).
std::expected<Pipe, int> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(errno);
  Pipe pipe{OwnedFd(fds[0]), OwnedFd(fds[1])};
  for (OwnedFd* end : {&pipe.read, &pipe.write}) {
    if (end->get() > 2) continue;
    const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(errno);
    end->reset(moved);
  }
  return pipe;
}

// posix_spawn's attribute and file-action objects, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
};

// Starts the program in a new process group (its id is the child's pid) with the pipes on its
// standard streams, no other descriptor of the server, every signal at its default action and
// none blocked. Returns the pid or the error number.
std::expected<pid_t, int> start_process(const ChildCommand& command, int input, int output, int error) {
  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(command.environment.size() + 1);
  for (const std::string& entry : command.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  SpawnSetup setup;
  int rc = ::posix_spawn_file_actions_adddup2(setup.actions(), input, STDIN_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(setup.actions(), output, STDOUT_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(setup.actions(), error, STDERR_FILENO);
  if (rc == 0 && command.cwd) rc = ::posix_spawn_file_actions_addchdir_np(setup.actions(), command.cwd->c_str());
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (rc == 0) rc = ::posix_spawnattr_setflags(setup.attributes(), flags);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(setup.attributes(), 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(setup.attributes(), &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(setup.attributes(), &all);
  if (rc != 0) return std::unexpected(rc);

  pid_t pid = 0;
  rc = ::posix_spawnp(&pid, command.program.c_str(), setup.actions(), setup.attributes(), argv.data(), envp.data());
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

// A started child: its pid (also its process group id) and a pidfd that becomes readable when it
// ends. The child is reaped only at the very end, after any kill of its group: while it is
// unreaped its pid, and with it the group id, cannot be taken by another process, so the kill
// never reaches anyone else. A child still unreaped when this object goes (the run was dropped
// or cancelled) has its group killed and is reaped in the background.
class ChildProcess {
 public:
  ChildProcess(const asio::any_io_executor& executor, pid_t pid) : pid_(pid), pidfd_(executor) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  ~ChildProcess() {
    if (reaped_) return;
    kill_group();
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != 0) return;
    // SIGKILL is on its way; the wait is short but must not hold an I/O thread.
    try {
      std::thread([pid = pid_] {
        int ignored = 0;
        ::waitpid(pid, &ignored, 0);
      }).detach();
    } catch (const std::system_error&) {
      // No thread to wait with: the killed child stays a zombie until the server ends.
    }
  }

  // Takes ownership of the child's pidfd and registers it with the reactor; on failure the pidfd
  // is closed and the error returned.
  [[nodiscard]] ErrorCode watch(int pidfd) {
    ErrorCode ec;
    pidfd_.assign(pidfd, ec);
    if (ec) ::close(pidfd);
    return ec;
  }

  // Completes when the child has ended (it stays unreaped).
  [[nodiscard]] agent_async::Task<ErrorCode> ended() {
    auto [ec] = co_await pidfd_.async_wait(Descriptor::wait_read, kAsTuple);
    co_return ec;
  }

  void kill_group() const {
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }

  // Reaps the child, which has ended. Returns its wait status or the error number.
  [[nodiscard]] std::expected<int, int> reap() {
    int status = 0;
    pid_t done = -1;
    do {
      done = ::waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
    reaped_ = true;
    if (done < 0) return std::unexpected(errno);
    return status;
  }

 private:
  pid_t pid_;
  Descriptor pidfd_;
  bool reaped_ = false;
};

struct Streams {
  Descriptor input;
  Descriptor output;
  Descriptor error;
};

// Hands the descriptor `fd` to `stream` (registering it with the reactor); `fd` keeps it, and
// closes it, when that fails.
ErrorCode adopt(Descriptor& stream, OwnedFd& fd) {
  ErrorCode ec;
  stream.assign(fd.get(), ec);
  if (!ec) static_cast<void>(fd.release());
  return ec;
}

// Writes with SIGPIPE blocked for this thread and takes back the SIGPIPE a write to a closed pipe
// raises, so that a child that closed its input cannot end the server. Returns what write(2)
// returns; `error` receives errno.
ssize_t write_without_sigpipe(int fd, std::string_view data, int& error) {
  sigset_t pipe_only;
  ::sigemptyset(&pipe_only);
  ::sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  ::sigpending(&pending);
  const bool was_pending = ::sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const ssize_t written = ::write(fd, data.data(), data.size());
  error = written < 0 ? errno : 0;
  if (written < 0 && error == EPIPE && !was_pending) {
    const timespec no_wait{};
    while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return written;
}

// Writes all of `input` as the pipe takes it, then closes the pipe. A failed write (the child
// closed its input or ended) ends the writing and is not reported.
agent_async::Task<void> write_input(Descriptor& pipe, std::string_view input) {
  ErrorCode ignored;
  pipe.non_blocking(true, ignored);
  std::size_t written = 0;
  while (written < input.size()) {
    auto [ec] = co_await pipe.async_wait(Descriptor::wait_write, kAsTuple);
    if (ec) break;
    int error = 0;
    const ssize_t n = write_without_sigpipe(pipe.native_handle(), input.substr(written), error);
    if (n < 0) {
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  pipe.close(ignored);
}

// Reads the stream to its end, keeping the first `limit` bytes.
agent_async::Task<ErrorCode> read_stream(Descriptor& pipe, std::string& bytes, bool& truncated, std::size_t limit) {
  std::array<char, kReadChunk> chunk{};
  while (true) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), kAsTuple);
    const std::size_t room = limit - std::min(limit, bytes.size());
    bytes.append(chunk.data(), std::min(n, room));
    if (n > room) truncated = true;
    if (ec == asio::error::eof) co_return ErrorCode();
    if (ec) co_return ec;
  }
}

// Input, both outputs and the child's end, all at once.
agent_async::Task<ErrorCode> collect(Streams& streams, ChildProcess& child, const ChildCommand& command,
                                     ChildOutput& output) {
  using namespace asio::experimental::awaitable_operators;
  auto [output_ec, error_ec, ended_ec] = co_await (
      write_input(streams.input, command.input) &&
      read_stream(streams.output, output.stdout_bytes, output.stdout_truncated, command.capture_limit) &&
      read_stream(streams.error, output.stderr_bytes, output.stderr_truncated, command.capture_limit) && child.ended());
  if (output_ec) co_return output_ec;
  if (error_ec) co_return error_ec;
  co_return ended_ec;
}

// The deadline `limit` from now; none without a limit or when it lies beyond the clock's range.
std::optional<Clock::time_point> deadline_after(std::optional<std::chrono::nanoseconds> limit) {
  if (!limit) return std::nullopt;
  const auto now = Clock::now();
  const auto wanted = std::max(*limit, std::chrono::nanoseconds::zero());
  if (wanted >= std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now)) {
    return std::nullopt;
  }
  return now + std::chrono::duration_cast<Clock::duration>(wanted);
}

}  // namespace child_run_detail

agent_async::Task<std::expected<ChildOutput, ChildFailure>> run_child(ChildCommand command) {
  using namespace child_run_detail;
  const auto executor = co_await asio::this_coro::executor;
  auto input = make_pipe();
  if (!input) co_return std::unexpected(start_failure(input.error()));
  auto output = make_pipe();
  if (!output) co_return std::unexpected(start_failure(output.error()));
  auto error = make_pipe();
  if (!error) co_return std::unexpected(start_failure(error.error()));

  const auto pid = start_process(command, input->read.get(), output->write.get(), error->write.get());
  if (!pid) co_return std::unexpected(start_failure(pid.error()));
  input->read.reset();
  output->write.reset();
  error->write.reset();
  // Through syscall(2): the C library's header of this call lacks its C linkage for C++.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (pidfd < 0) {
    const int open_error = errno;
    ::kill(-*pid, SIGKILL);
    int ignored = 0;
    ::waitpid(*pid, &ignored, 0);
    co_return std::unexpected(start_failure(open_error));
  }
  const auto deadline = deadline_after(command.limit);
  ChildProcess child(executor, *pid);
  Streams streams{Descriptor(executor), Descriptor(executor), Descriptor(executor)};
  ErrorCode watched = child.watch(pidfd);
  if (!watched) watched = adopt(streams.input, input->write);
  if (!watched) watched = adopt(streams.output, output->read);
  if (!watched) watched = adopt(streams.error, error->read);
  // The child is killed and reaped when `child` goes.
  if (watched) co_return std::unexpected(ChildFailure{ChildFailureKind::start, watched.message()});

  ChildOutput result;
  ErrorCode collected;
  if (!deadline) {
    collected = co_await collect(streams, child, command, result);
  } else {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(executor, *deadline);
    auto first = co_await (collect(streams, child, command, result) || timer.async_wait(kAsTuple));
    if (first.index() == 1) {
      // The deadline passed: the whole group goes, then the child is reaped.
      child.kill_group();
      auto ended = co_await child.ended();
      (void)ended;
      (void)child.reap();
      co_return std::unexpected(ChildFailure{ChildFailureKind::timeout, {}});
    }
    collected = std::get<0>(first);
  }
  if (collected) {
    child.kill_group();
    co_return std::unexpected(ChildFailure{ChildFailureKind::collect, collected.message()});
  }
  const auto status = child.reap();
  if (!status) co_return std::unexpected(ChildFailure{ChildFailureKind::collect, os_text(status.error())});
  if (WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
  co_return result;
}

std::vector<std::string> environment_entries(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> entries;
  entries.reserve(pairs.size());
  for (const auto& [name, value] : pairs) entries.push_back(name + "=" + value);
  return entries;
}

SandboxedOutput sandboxed_output(ChildOutput child, BackendKind backend) {
  SandboxedOutput output;
  output.stdout_bytes = std::move(child.stdout_bytes);
  output.stderr_bytes = std::move(child.stderr_bytes);
  output.exit_code = child.exit_code;
  output.backend = backend;
  output.stdout_truncated = child.stdout_truncated;
  output.stderr_truncated = child.stderr_truncated;
  return output;
}

long long whole_seconds(std::chrono::nanoseconds limit) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::max(limit, std::chrono::nanoseconds::zero())).count();
}

}  // namespace agent_sandbox::backend
