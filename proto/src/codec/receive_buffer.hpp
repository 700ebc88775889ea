#pragma once

// The memory that receives one frame's JSON text from a stream. It grows with the bytes that
// arrive rather than with the length the peer announced: the first step holds up to
// kFirstStepBytes, each later step doubles the capacity, never past the announced length. A peer
// that announces a large frame and then sends nothing costs the first step only, and a peer that
// does send its frame costs at most twice what it sent. The text is parsed where it lies.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

namespace agent_proto::codec {

class ReceiveBuffer {
 public:
  static constexpr std::size_t kFirstStepBytes = 64 * 1024;

  // A buffer for a text of exactly `total` bytes; nothing is allocated yet.
  explicit ReceiveBuffer(std::size_t total) : total_(total) {}

  // The free space to receive into next, never empty while the text is incomplete (empty once
  // it is). Grows the buffer when it is full: the bytes received so far move once per step.
  std::span<char> prepare();
  // Records that the first `n` bytes of the span prepare() returned have been filled.
  void commit(std::size_t n) { size_ += n; }

  bool complete() const { return size_ == total_; }
  std::string_view text() const { return {bytes_.get(), size_}; }
  std::size_t capacity() const { return capacity_; }

  // The memory holding text(), which the caller takes over; the buffer is left empty.
  std::unique_ptr<char[]> release() && {
    total_ = size_ = capacity_ = 0;
    return std::move(bytes_);
  }

 private:
  std::size_t total_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::unique_ptr<char[]> bytes_;
};

}  // namespace agent_proto::codec
