#include "backend/child_process.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_async/io_executor.hpp"
#include "agent_async/run_on.hpp"
#include "agent_async/semaphore.hpp"
#include "agent_sandbox/process/child_launch.hpp"
#include "agent_sandbox/process/child_watch.hpp"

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

struct Streams {
  Descriptor input;
  Descriptor output;
  Descriptor error;
};

// Hands the descriptor `fd` to `stream` (registering it with the reactor); `fd` keeps it, and
// closes it, when that fails.
ErrorCode adopt(Descriptor& stream, process::OwnedFd& fd) {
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
agent_async::Task<std::error_code> collect(Streams& streams, process::ChildWatch& child, const ChildCommand& command,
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

// A start permit, given back by whichever comes first: the run's end or its window's timer.
class StartPermit {
 public:
  explicit StartPermit(agent_async::Semaphore::Permit permit) : permit_(std::move(permit)) {}
  void give_back() {
    std::lock_guard lock(mutex_);
    permit_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<agent_async::Semaphore::Permit> permit_;
};

// Gives the permit back when the run ends, if its window has not already.
struct StartPermitHold {
  std::shared_ptr<StartPermit> permit;
  ~StartPermitHold() {
    if (permit) permit->give_back();
  }
};

// The whole run on the awaiting coroutine's executor, the start included.
agent_async::Task<Outcome> run_here(ChildCommand command) {
  const auto executor = co_await asio::this_coro::executor;
  StartPermitHold hold;
  std::optional<asio::steady_timer> window;
  if (command.child_starts) {
    auto taken = co_await command.child_starts->permits.acquire();
    if (!taken) co_return std::unexpected(ChildFailure{ChildFailureKind::collect, os_text(ECANCELED)});
    hold.permit = std::make_shared<StartPermit>(std::move(*taken));
    window.emplace(executor, command.child_starts->window);
    window->async_wait([permit = hold.permit](const ErrorCode&) { permit->give_back(); });
  }
  process::LaunchCommand launch;
  launch.program = command.program;
  launch.args = command.args;
  launch.environment = command.environment;
  launch.cwd = command.cwd;
  launch.priority = process::ChildPriority::background;
  auto launched = process::launch_child(launch);
  if (!launched) co_return std::unexpected(start_failure(launched.error()));
  const auto deadline = deadline_after(command.limit);
  // The child is killed and reaped when `child` goes, whichever way this run ends.
  process::ChildWatch child(executor, launched->pid, process::OnDrop::kill_group);
  Streams streams{Descriptor(executor), Descriptor(executor), Descriptor(executor)};
  std::error_code watched = child.watch(std::move(launched->pidfd));
  if (!watched) watched = adopt(streams.input, launched->input);
  if (!watched) watched = adopt(streams.output, launched->output);
  if (!watched) watched = adopt(streams.error, launched->error);
  if (watched) co_return std::unexpected(ChildFailure{ChildFailureKind::start, watched.message()});

  ChildOutput result;
  std::error_code collected;
  if (!deadline) {
    collected = co_await collect(streams, child, command, result);
  } else {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(executor, *deadline);
    auto first = co_await (collect(streams, child, command, result) || timer.async_wait(kAsTuple));
    if (first.index() == 1) {
      // The deadline passed: the whole group goes, then the child is reaped.
      child.signal_group(SIGKILL);
      auto ended = co_await child.ended();
      (void)ended;
      (void)child.reap();
      co_return std::unexpected(ChildFailure{ChildFailureKind::timeout, {}});
    }
    collected = std::get<0>(first);
  }
  if (collected) {
    child.signal_group(SIGKILL);
    co_return std::unexpected(ChildFailure{ChildFailureKind::collect, collected.message()});
  }
  const auto status = child.reap();
  if (!status) co_return std::unexpected(ChildFailure{ChildFailureKind::collect, os_text(status.error())});
  result.exit_code = process::exit_code_of(*status);
  co_return result;
}

// `run_here` on the executor it is started on, its outcome left in `outcome`, which the awaiting
// side shares so that the run never writes into a coroutine frame that has gone.
agent_async::Task<void> run_into(std::shared_ptr<Outcome> outcome, ChildCommand command) {
  *outcome = co_await run_here(std::move(command));
}

}  // namespace child_run_detail

agent_async::Task<std::expected<ChildOutput, ChildFailure>> run_child(ChildCommand command) {
  using namespace child_run_detail;
  // The awaiting side keeps the pool: a run never holds the last reference to the pool it runs on.
  const std::shared_ptr<agent_async::BlockingPool> pool = std::move(command.child_pool);
  if (!pool) co_return co_await run_here(std::move(command));
  auto outcome =
      std::make_shared<Outcome>(std::unexpected(ChildFailure{ChildFailureKind::collect, os_text(ECANCELED)}));
  const std::exception_ptr fault = co_await agent_async::run_on(agent_async::serial_executor(pool->executor()),
                                                                run_into(outcome, std::move(command)));
  if (fault) std::rethrow_exception(fault);
  co_return std::move(*outcome);
}

agent_async::Task<void> run_file_step(std::shared_ptr<agent_async::BlockingPool> pool, std::function<void()> step) {
  if (!pool) {
    step();
    co_return;
  }
  co_await pool->run(std::move(step));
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
