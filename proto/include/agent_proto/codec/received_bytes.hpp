#pragma once

// The memory one frame's text was received into, owned: an array, or pages mapped for a long
// text (agent_proto/codec/receive_buffer, in the sources). Move-only; frees what it holds.

#include <cstddef>
#include <utility>

namespace agent_proto::codec {

class ReceivedBytes {
 public:
  ReceivedBytes() = default;
  // Takes over `data`: an array from new[] when `mapped` is 0, else a mapping of `mapped` bytes.
  ReceivedBytes(char* data, std::size_t mapped) noexcept : data_(data), mapped_(mapped) {}
  ~ReceivedBytes() { reset(); }

  ReceivedBytes(ReceivedBytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), mapped_(std::exchange(other.mapped_, 0)) {}
  ReceivedBytes& operator=(ReceivedBytes&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
  }
  ReceivedBytes(const ReceivedBytes&) = delete;
  ReceivedBytes& operator=(const ReceivedBytes&) = delete;

  [[nodiscard]] char* data() const noexcept { return data_; }
  // The length of the mapping; 0 for an array.
  [[nodiscard]] std::size_t mapped() const noexcept { return mapped_; }

  // Frees what is held; holds nothing afterwards.
  void reset() noexcept;

 private:
  char* data_ = nullptr;
  std::size_t mapped_ = 0;
};

}  // namespace agent_proto::codec
