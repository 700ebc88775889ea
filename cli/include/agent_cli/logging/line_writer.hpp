#pragma once

// Log lines written to a file descriptor (standard error in the program) by a thread of their
// own, so that a logging call never waits for whoever reads that descriptor. The caller hands a
// whole formatted line to a bounded queue and returns; the writer thread writes the queue out in
// arrival order. A line that finds the queue full is dropped and counted; where lines went
// missing, the next line queued (or, once the queue has drained, the writer) is preceded by one
// notice line that says how many, made by the notice layout given at construction. It neither
// formats nor filters events; it never closes the descriptor.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace agent_cli::logging {

// The bytes of queued lines held at most by default: a few thousand lines.
inline constexpr std::size_t kLineQueueBytes = std::size_t{1} << 20;

class LineWriter {
 public:
  // Appends the notice for `dropped` lines, ending in "\n", to the text it is given.
  using NoticeLayout = std::function<void(std::string& out, std::uint64_t dropped)>;

  // A writer of lines to `fd`, which must stay open for the writer's life, holding at most
  // `capacity` bytes of queued lines (a line longer than that is always dropped). `notice` makes
  // the notice of dropped lines; null writes none (lines are still counted). Starts the writer
  // thread; when no thread can be started, each line is written by the calling thread instead.
  LineWriter(int fd, std::size_t capacity, NoticeLayout notice);

  // Writes what is queued, for at most a second, then stops the thread (lines still queued after
  // that are not written).
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues `line` (which ends in "\n"), or drops and counts it when the queue has no room for it
  // (and for the notice that has to precede it). Thread-safe; never waits for the descriptor: it
  // holds the queue's lock for a copy of the line.
  void write(std::string_view line);

  // Waits until every line queued before the call (and the notice of lines dropped before it) has
  // been written, or `bound` has passed. True when all were written. Thread-safe.
  bool flush(std::chrono::milliseconds bound);

  // The lines dropped so far because the queue was full. Thread-safe.
  [[nodiscard]] std::uint64_t dropped() const;

 private:
  // The writer thread's loop.
  void run();
  // Puts the notice of the lines missing since the last one into the queue. Under the lock.
  void queue_notice();
  // Writes `bytes` to the descriptor, waiting for room as long as it takes, unless the writer is
  // asked to stop; bytes the descriptor refuses are lost.
  void write_out(std::string_view bytes) const;

  const int fd_;
  const std::size_t capacity_;
  // The most bytes one write hands the descriptor.
  const std::size_t write_limit_;
  const NoticeLayout notice_;
  // Set when the writer thread is asked to stop: read while it waits for the descriptor.
  std::atomic<bool> stop_{false};

  mutable std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable written_;
  // The lines not yet taken by the writer thread.
  std::string pending_;
  // Bytes put into the queue, and bytes the writer thread has finished with, since the start.
  std::uint64_t queued_bytes_ = 0;
  std::uint64_t written_bytes_ = 0;
  // Lines dropped since the last notice, and in all.
  std::uint64_t missing_ = 0;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace agent_cli::logging
