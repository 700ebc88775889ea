#include "agent_cli/logging/line_writer.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

namespace agent_cli::logging {

namespace {

// How long the writer thread waits for the descriptor to take bytes before it looks whether it
// is asked to stop.
constexpr int kPollMilliseconds = 100;
// How long the destructor lets the writer thread write what is queued.
constexpr std::chrono::seconds kStopBound{1};

// The most bytes one write may hand a pipe or a socket without blocking once poll has found room:
// a pipe has room for PIPE_BUF bytes when it reports it can be written. Other descriptors (files,
// terminals) take the whole rest at once.
std::size_t write_limit(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))) return PIPE_BUF;
  return SIZE_MAX;
}

}  // namespace

LineWriter::LineWriter(int fd, std::size_t capacity, NoticeLayout notice)
    : fd_(fd), capacity_(capacity), write_limit_(write_limit(fd)), notice_(std::move(notice)) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Without a thread of its own each line is written where it is logged.
  }
}

LineWriter::~LineWriter() {
  if (!thread_.joinable()) return;
  static_cast<void>(flush(kStopBound));
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.store(true, std::memory_order_relaxed);
  queued_.notify_one();
  thread_.join();
}

void LineWriter::write(std::string_view line) {
  if (!thread_.joinable()) {
    std::lock_guard lock(mutex_);
    write_out(line);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    std::string notice;
    if (missing_ > 0 && notice_) notice_(notice, missing_);
    if (pending_.size() + notice.size() + line.size() > capacity_) {
      ++missing_;
      ++dropped_;
      return;
    }
    if (missing_ > 0) {
      pending_ += notice;
      missing_ = 0;
    }
    pending_ += line;
    queued_bytes_ += notice.size() + line.size();
  }
  queued_.notify_one();
}

bool LineWriter::flush(std::chrono::milliseconds bound) {
  if (!thread_.joinable()) return true;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::unique_lock lock(mutex_);
  if (missing_ > 0) queue_notice();
  const std::uint64_t target = queued_bytes_;
  queued_.notify_one();
  return written_.wait_until(lock, deadline, [this, target] { return written_bytes_ >= target; });
}

std::uint64_t LineWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void LineWriter::queue_notice() {
  const std::size_t before = pending_.size();
  if (notice_) notice_(pending_, missing_);
  queued_bytes_ += pending_.size() - before;
  missing_ = 0;
}

void LineWriter::run() {
  std::string chunk;
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return stopping_ || !pending_.empty() || missing_ > 0; });
    // Every line queued so far came before the ones that went missing: the notice follows them.
    if (missing_ > 0) queue_notice();
    if (pending_.empty()) {
      if (stopping_) return;
      continue;
    }
    chunk.swap(pending_);
    lock.unlock();
    write_out(chunk);
    lock.lock();
    written_bytes_ += chunk.size();
    chunk.clear();
    written_.notify_all();
  }
}

void LineWriter::write_out(std::string_view bytes) const {
  while (!bytes.empty()) {
    pollfd ready{fd_, POLLOUT, 0};
    const int polled = ::poll(&ready, 1, kPollMilliseconds);
    if (polled == 0) {
      if (stop_.load(std::memory_order_relaxed)) return;
      continue;
    }
    if (polled < 0) {
      if (errno == EINTR) continue;
      return;
    }
    const ssize_t written = ::write(fd_, bytes.data(), std::min(bytes.size(), write_limit_));
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // A descriptor that refuses the bytes (a reader that has gone, a full disk) loses them.
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace agent_cli::logging
