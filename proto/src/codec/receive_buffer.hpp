#pragma once

// The memory that receives one frame's JSON text from a stream. It costs memory with the bytes
// that arrive rather than with the length the peer announced, and the text is parsed where it
// lies:
// - a text shorter than kMappedBytes goes into an array that grows with the bytes: the first
//   step holds up to kFirstStepBytes, each later step doubles the capacity, never past the
//   announced length, so a peer that does send its frame costs at most twice what it sent;
// - a longer one goes into address space reserved for the whole text at once, which the system
//   backs with memory page by page as the bytes arrive: nothing received is copied again, and the
//   pages are first touched where they are received, a few at a time, rather than all together
//   at a step of growth (on a virtual machine a first touch of a page is costly). Should the
//   reservation fail, the text grows as a short one does.
// A peer that announces a large frame and then sends nothing costs the first step, or nothing.

#include <cstddef>
#include <span>
#include <string_view>

#include "agent_proto/codec/received_bytes.hpp"

namespace agent_proto::codec {

class ReceiveBuffer {
 public:
  static constexpr std::size_t kFirstStepBytes = 64 * 1024;
  static constexpr std::size_t kMappedBytes = 1024 * 1024;

  // A buffer for a text of exactly `total` bytes; nothing is allocated yet.
  explicit ReceiveBuffer(std::size_t total) : total_(total) {}

  // The free space to receive into next, never empty while the text is incomplete (empty once
  // it is). Grows an array when it is full: the bytes received so far move once per step.
  std::span<char> prepare();
  // Records that the first `n` bytes of the span prepare() returned have been filled.
  void commit(std::size_t n) { size_ += n; }

  bool complete() const { return size_ == total_; }
  std::string_view text() const { return {bytes_.data(), size_}; }
  // The bytes that can be received without growing: the whole text once it is mapped.
  std::size_t capacity() const { return capacity_; }
  // Whether the text is received into a mapping.
  bool mapped() const { return bytes_.mapped() != 0; }

  // The memory holding text(), which the caller takes over; the buffer is left empty.
  ReceivedBytes release() && {
    total_ = size_ = capacity_ = 0;
    return std::move(bytes_);
  }

 private:
  // Reserves the whole text; false when the system refuses.
  bool map_whole();

  std::size_t total_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  ReceivedBytes bytes_;
};

}  // namespace agent_proto::codec
