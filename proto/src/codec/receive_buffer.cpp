#include "receive_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace agent_proto::codec {

std::span<char> ReceiveBuffer::prepare() {
  if (size_ == capacity_ && capacity_ < total_) {
    const std::size_t next = capacity_ == 0 ? std::min(total_, kFirstStepBytes) : std::min(total_, capacity_ * 2);
    // Left uninitialised: every byte is received before it is read.
    auto grown = std::make_unique_for_overwrite<char[]>(next);
    if (size_ > 0) std::memcpy(grown.get(), bytes_.get(), size_);
    bytes_ = std::move(grown);
    capacity_ = next;
  }
  return {bytes_.get() + size_, capacity_ - size_};
}

}  // namespace agent_proto::codec
