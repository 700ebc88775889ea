#include "agent_sandbox/process/child_watch.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent_sandbox::process {

namespace asio = boost::asio;

struct ChildWatch::Impl {
  Impl(const asio::any_io_executor& executor, pid_t pid, OnDrop on_drop)
      : pid(pid), on_drop(on_drop), pidfd(executor) {}

  pid_t pid;
  OnDrop on_drop;
  asio::posix::stream_descriptor pidfd;
  bool reaped = false;
  // The wait status collected when the child was reaped; none when reaping failed.
  std::optional<int> status;

  // What a reap reports once the child is reaped.
  [[nodiscard]] std::expected<int, int> kept_status() const {
    if (status) return *status;
    return std::unexpected(ECHILD);
  }
};

ChildWatch::ChildWatch(const asio::any_io_executor& executor, pid_t pid, OnDrop on_drop)
    : impl_(std::make_unique<Impl>(executor, pid, on_drop)) {}

ChildWatch::ChildWatch(ChildWatch&& other) noexcept = default;

ChildWatch& ChildWatch::operator=(ChildWatch&& other) noexcept {
  if (this != &other) {
    ChildWatch dropped(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

ChildWatch::~ChildWatch() {
  if (!impl_ || impl_->reaped || impl_->pid <= 0) return;
  const pid_t pid = impl_->pid;
  if (impl_->on_drop == OnDrop::leave_running) {
    int status = 0;
    static_cast<void>(::waitpid(pid, &status, WNOHANG));
    return;
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != 0) return;
  // SIGKILL is on its way; the wait is short but must not hold an I/O thread.
  try {
    std::thread([pid] {
      int ignored = 0;
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait with: the killed child stays a zombie until the server ends.
  }
}

std::error_code ChildWatch::watch(OwnedFd pidfd) {
  boost::system::error_code ec;
  impl_->pidfd.assign(pidfd.get(), ec);
  if (ec) return ec;
  static_cast<void>(pidfd.release());
  return {};
}

pid_t ChildWatch::pid() const noexcept { return impl_->pid; }

bool ChildWatch::reaped() const noexcept { return impl_->reaped; }

agent_async::Task<std::error_code> ChildWatch::ended() {
  auto [ec] = co_await impl_->pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                                               asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

std::expected<int, int> ChildWatch::reap() {
  if (impl_->reaped) return impl_->kept_status();
  int status = 0;
  pid_t done = -1;
  do {
    done = ::waitpid(impl_->pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  impl_->reaped = true;
  if (done < 0) return std::unexpected(errno);
  impl_->status = status;
  return status;
}

std::expected<std::optional<int>, int> ChildWatch::try_reap() {
  if (impl_->reaped) {
    auto kept = impl_->kept_status();
    if (!kept) return std::unexpected(kept.error());
    return std::optional<int>(*kept);
  }
  int status = 0;
  pid_t done = -1;
  do {
    done = ::waitpid(impl_->pid, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  // Still running: an empty optional, built in place (converting an empty optional draws a false
  // uninitialised-read warning of the error member from GCC 12's optimiser).
  if (done == 0) return std::expected<std::optional<int>, int>(std::in_place);
  if (done < 0) {
    const int error = errno;
    // The child is gone from the system's view (reaped elsewhere): nothing is left to signal.
    if (error == ECHILD) impl_->reaped = true;
    return std::unexpected(error);
  }
  impl_->reaped = true;
  impl_->status = status;
  return std::optional<int>(status);
}

// A pid of 0 or less would reach the server's own group or every process it may signal.
void ChildWatch::signal(int signal) const noexcept {
  if (!impl_->reaped && impl_->pid > 0) ::kill(impl_->pid, signal);
}

void ChildWatch::signal_group(int signal) const noexcept {
  if (!impl_->reaped && impl_->pid > 0) ::kill(-impl_->pid, signal);
}

std::optional<std::int32_t> exit_code_of(int wait_status) noexcept {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return std::nullopt;
}

}  // namespace agent_sandbox::process
